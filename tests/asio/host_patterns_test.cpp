/*
 * Reads lists of host patterns and single entries, then matches them against a target host and an
 * optional port. The lenient reading of a list drops entries it cannot read, while the strict one
 * stops with an error that names the first of them. A plain name is read in two ways: by default
 * it also covers the hosts below it, and with Names::AsWritten it covers that host alone. The
 * tables hold independent rows, each read into an object of its own, so rows can be added or moved
 * freely, and a failure prints the row's input.
 */
#include "asio/host_patterns.h"

#include <gtest/gtest.h>

namespace {

using net::HostPattern;
using net::HostPatterns;

TEST(HostPatterns, MatchTargetsByNameAddressNetworkAndPort) {
  struct Case {
    std::string list;
    std::string host;
    // Empty when the target's port is not known; then only entries without a port can match.
    std::optional<std::uint16_t> port;
    bool matches;
  };
  // The two long rows share one list of broken entries: the first shows that a good entry at its
  // end still works, the second that none of the broken ones half-reads into something that
  // matches "host".
  const Case cases[] = {
      // A name, a ".domain" and a "*.domain" all hold for the name and below it.
      {"example.test", "example.test", 80, true},
      {"example.test", "www.example.test", 80, true},
      {"example.test", "notexample.test", 80, false},
      {"example.test", "example.test.other", 80, false},
      {".example.test", "example.test", 80, true},
      {".example.test", "a.b.example.test", 80, true},
      {"*.example.test", "www.example.test", 80, true},
      {"*.example.test", "example.test", 80, true},
      {"www.example.test", "example.test", 80, false},
      // Case and a trailing dot, on either side, do not matter.
      {"Example.TEST", "www.EXAMPLE.test", 80, true},
      {"example.test.", "www.example.test", 80, true},
      {"example.test", "www.example.test.", 80, true},
      {"*", "anything", std::nullopt, true},
      {"*", "", 80, false},
      // A port restricts the entry to it, and a target of unknown port never matches it.
      {"intranet:8080", "intranet", 8080, true},
      {"intranet:8080", "intranet", 80, false},
      {"intranet:8080", "intranet", std::nullopt, false},
      {"*:443", "anything", 443, true},
      {"*:443", "anything", 80, false},
      {"[::1]:8080", "::1", 8080, true},
      {"[::1]:8080", "::1", 8081, false},
      {"10.0.0.0/8:443", "10.1.2.3", 443, true},
      {"10.0.0.0/8:443", "10.1.2.3", 80, false},
      // A range holds from its first port to its last, both included.
      {"intranet:8000-8099", "intranet", 8000, true},
      {"intranet:8000-8099", "intranet", 8099, true},
      {"intranet:8000-8099", "intranet", 8100, false},
      {"intranet:8000-8099", "intranet", 7999, false},
      {"[::1]:1-65535", "::1", 65535, true},
      {"10.0.0.0/8:443-443", "10.9.9.9", 443, true},
      // IPv4 addresses and blocks, compared as addresses.
      {"192.168.1.7", "192.168.1.7", 80, true},
      {"192.168.1.7", "192.168.1.70", 80, false},
      {"10.0.0.0/8", "10.20.30.40", 80, true},
      {"10.0.0.0/8", "11.0.0.1", 80, false},
      {"10.0.0.0/8", "10.0.0.1.", 80, true},
      {"10.0.0.1.", "10.0.0.1", 80, true},
      {"10.1.2.0/31", "10.1.2.1", 80, true},
      {"10.1.2.0/31", "10.1.2.2", 80, false},
      {"0.0.0.0/0", "203.0.113.9", 80, true},
      {"0.0.0.0/0", "::1", 80, false},
      // An address is no name, and a name no address.
      {"2.3", "10.1.2.3", 80, false},
      {"10.0.0.0/8", "10.example", 80, false},
      // IPv6, bare or in brackets, by value rather than by spelling.
      {"::1", "::1", 80, true},
      {"[::1]", "::1", 80, true},
      {"::1", "0:0::0001", 80, true},
      {"fd00::/8", "fd12::5", 80, true},
      {"fd00::/8", "fe80::1", 80, false},
      {"[fd00::]/8", "fdff::1", 80, true},
      {"2001:db8::/33", "2001:db8:7fff::1", 80, true},
      {"2001:db8::/33", "2001:db8:8000::1", 80, false},
      {"10.0.0.0/8", "::ffff:10.0.0.1", 80, false},
      {"::/0", "2001:db8::1", 80, true},
      // "<local>" (any case) holds for names without a dot, never for addresses.
      {"<local>", "intranet", 80, true},
      {"<LOCAL>", "intranet.", 80, true},
      {"<local>", "intranet.corp", 80, false},
      {"<local>", "10.0.0.1", 80, false},
      {"<local>", "::1", 80, false},
      {"<local>", "", 80, false},
      // Entries that do not read are left out; the rest of the list holds.
      {"a:b:c, [::1, 10.0.0.0/33, fd00::/129, host:99999, host:, a.test/8, [name], *foo, .., ., *., a b, ok.test",
       "ok.test", 80, true},
      {"a:b:c, [::1, 10.0.0.0/33, fd00::/129, host:99999, host:, a.test/8, [name], *foo, .., ., *., a b", "host", 80,
       false},
      {"10.0.0.0/33", "10.0.0.1", 80, false},
      {"[name]", "name", 80, false},
      {"*foo", "xfoo", 80, false},
      {"", "example.test", 80, false},
      {" , ,", "example.test", 80, false},
      // Blanks around entries are dropped.
      {" localhost, .corp.example ,\t10.0.0.0/8 ", "svc.corp.example", 80, true},
  };
  // Rows are checked with EXPECT, so one failing row does not hide the results of those after it.
  for (const auto& c : cases) {
    EXPECT_EQ(HostPatterns::parse(c.list).matches(c.host, c.port), c.matches)
        << "list \"" << c.list << "\", host \"" << c.host << "\", port " << (c.port ? std::to_string(*c.port) : "none");
  }
}

// The match comes back as a pointer to an entry of the list, so the list is kept in a variable
// that outlives it. The entry's text keeps the leading dot as written, while its name has lost it.
TEST(HostPatterns, SayWhichEntryMatched) {
  const auto patterns = HostPatterns::parse("a.test,  .b.test ,10.0.0.0/8");
  // Blanks next to the commas neither add entries nor stay in an entry's text. The count is
  // asserted first because the lookups below rely on all three having been read.
  ASSERT_EQ(patterns.entries().size(), 3u);
  const HostPattern* found = patterns.find("x.b.test", 80);
  // Must stop the test on null, since the next lines read through the pointer.
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->text, ".b.test");
  EXPECT_EQ(found->kind, HostPattern::Kind::Domain);
  EXPECT_EQ(found->name, "b.test");
  EXPECT_EQ(patterns.find("c.test", 80), nullptr);
}

// Builds the list from entries that are already split, without going through the comma-separated
// text. The port on the last entry binds that entry alone: the other three hold at 443, and
// "intranet" only at 8080.
TEST(HostPatterns, ListsAsTheDesktopKeepsThem) {
  const HostPatterns ignored(std::vector<std::string>{"localhost", "127.0.0.0/8", "::1", "intranet:8080"});
  EXPECT_TRUE(ignored.matches("LOCALHOST", 443));
  EXPECT_TRUE(ignored.matches("127.1.2.3", 443));
  EXPECT_TRUE(ignored.matches("::1", 443));
  EXPECT_TRUE(ignored.matches("intranet", 8080));
  EXPECT_FALSE(ignored.matches("intranet", 443));
  EXPECT_FALSE(ignored.matches("mycloud.example.com", 443));
}

// Checks the fields that matching works from. The text stays as written, while the name is lowered
// and loses its trailing dot: "Corp.Example." gives the name "corp.example". Wildcard and network
// entries have an empty name.
TEST(ParseHostPattern, ReadsEachForm) {
  struct Case {
    std::string entry;
    HostPattern::Kind kind;
    std::string name;
    // Leading bits that must agree. A bare address gets its full width, 32 or 128, and entries
    // that are not networks keep 0.
    unsigned prefix;
    // A single port is kept as a range with equal ends, so ":443" gives {443, 443}. No value means
    // any port, which differs from ":0", read as {0, 0}.
    std::optional<HostPattern::Ports> ports;
  };
  using Kind = HostPattern::Kind;
  const Case cases[] = {
      {"*", Kind::Any, "", 0, std::nullopt},
      {"Corp.Example.", Kind::Name, "corp.example", 0, std::nullopt},
      {".corp.example:443", Kind::Domain, "corp.example", 0, HostPattern::Ports{443, 443}},
      {"intranet:8000-8099", Kind::Name, "intranet", 0, HostPattern::Ports{8000, 8099}},
      {"*.corp.example", Kind::Domain, "corp.example", 0, std::nullopt},
      {"10.1.2.3", Kind::Network, "", 32, std::nullopt},
      {"10.0.0.0/8:0", Kind::Network, "", 8, HostPattern::Ports{0, 0}},
      {"::1", Kind::Network, "", 128, std::nullopt},
      {"[fd00::]/8:65535", Kind::Network, "", 8, HostPattern::Ports{65535, 65535}},
  };
  for (const auto& c : cases) {
    // A new object for each row, so a field left over from the row before cannot pass for this
    // one's.
    HostPattern pattern;
    // Asserted, since the fields say nothing about an entry that did not read.
    ASSERT_EQ(net::parseHostPattern(c.entry, pattern), common::NoError) << c.entry;
    EXPECT_EQ(pattern.text, c.entry) << c.entry;
    EXPECT_EQ(pattern.kind, c.kind) << c.entry;
    EXPECT_EQ(pattern.name, c.name) << c.entry;
    EXPECT_EQ(pattern.prefix, c.prefix) << c.entry;
    EXPECT_EQ(pattern.ports, c.ports) << c.entry;
  }
}

// Compares whole error texts, each ending in the entry as given. The last row passes a length of
// 10 to keep the NUL and the "x" behind the address: 8 characters, the NUL and one more. Built
// without the length, the string would end at the NUL and read as the valid address 10.0.0.1.
TEST(ParseHostPattern, NamesWhatIsWrong) {
  const std::pair<std::string, std::string> cases[] = {
      {"  ", "empty host pattern"},
      {"host:65536", "invalid port in host pattern host:65536"},
      {"[::1]:x", "invalid port in host pattern [::1]:x"},
      {"host:90-80", "invalid port in host pattern host:90-80"},
      {"host:80-65536", "invalid port in host pattern host:80-65536"},
      {"host:80-", "invalid port in host pattern host:80-"},
      {"host:-80", "invalid port in host pattern host:-80"},
      {"host:1-2-3", "invalid port in host pattern host:1-2-3"},
      {"10.0.0.0/33", "invalid CIDR prefix in host pattern 10.0.0.0/33"},
      {"10.0.0.0/", "invalid CIDR prefix in host pattern 10.0.0.0/"},
      {"fd00::/-1", "invalid CIDR prefix in host pattern fd00::/-1"},
      {"name/8", "invalid host pattern name/8"},
      {"[::1", "invalid host pattern [::1"},
      {"[::1]x", "invalid host pattern [::1]x"},
      {"a*.test", "invalid host pattern a*.test"},
      {"a:b:c", "invalid host pattern a:b:c"},
      {"*.", "invalid host pattern *."},
      {"a..test", "invalid host pattern a..test"},
      {"a.test..", "invalid host pattern a.test.."},
      {".10.0.0.1", "invalid host pattern .10.0.0.1"},
      {std::string("10.0.0.1\0x", 10), "invalid host pattern " + std::string("10.0.0.1\0x", 10)},
  };
  for (const auto& [entry, expected] : cases) {
    HostPattern pattern;
    // An entry that reads without error turns into "reads", which equals none of the expected
    // texts, so wrongly accepting one fails its row.
    EXPECT_EQ(net::parseHostPattern(entry, pattern).value_or("reads"), expected) << entry;
  }
}

// Access lists read names as written: a name is that host alone, "*.name"
// the hosts below it, never the name itself.
TEST(HostPatterns, NamesAsWrittenHoldForWhatTheySay) {
  // Has no port column: the rows' entries carry no port, so the 80 passed below does not decide
  // any result.
  struct Case {
    std::string list;
    std::string host;
    bool matches;
  };
  const Case cases[] = {
      {"intranet.corp.example", "intranet.corp.example", true},
      {"intranet.corp.example", "INTRANET.corp.example.", true},
      {"intranet.corp.example", "www.intranet.corp.example", false},
      {"*.corp.example", "a.corp.example", true},
      {"*.corp.example", "a.b.corp.example", true},
      {"*.corp.example", "corp.example", false},
      {".corp.example", "corp.example", false},
      {".corp.example", "x.corp.example", true},
      {"*", "anything", true},
      {"10.0.0.0/8", "10.1.1.1", true},
  };
  for (const auto& c : cases) {
    HostPatterns patterns;
    // The reading mode is chosen while parsing and stays with the entries; matches is called just
    // as for a default list.
    ASSERT_EQ(HostPatterns::parseStrict(c.list, HostPattern::Names::AsWritten, patterns), common::NoError) << c.list;
    EXPECT_EQ(patterns.matches(c.host, 80), c.matches) << "list \"" << c.list << "\", host \"" << c.host << "\"";
  }
}

TEST(HostPatterns, StrictListsReadWholeOrNameTheirFirstBadEntry) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "reads"},
      {" a.test , ,10.0.0.0/8,", "reads"},
      {"a.test,10.0.0.0/33,b:99999", "invalid CIDR prefix in host pattern 10.0.0.0/33"},
      {"a.test, b.test:70000", "invalid port in host pattern b.test:70000"},
      {"[fd00::]/129", "invalid CIDR prefix in host pattern [fd00::]/129"},
      {"ok.test,a b", "invalid host pattern a b"},
  };
  for (const auto& [list, expected] : cases) {
    HostPatterns patterns;
    EXPECT_EQ(HostPatterns::parseStrict(list, HostPattern::Names::AsWritten, patterns).value_or("reads"), expected)
        << list;
  }
  HostPatterns patterns;
  ASSERT_EQ(HostPatterns::parseStrict(" a.test , ,10.0.0.0/8,", HostPattern::Names::AsWritten, patterns),
            common::NoError);
  EXPECT_EQ(patterns.entries().size(), 2u);
}

// Only an entry for all of one address, or for one name itself, names it
// exactly; its port, if any, must hold.
TEST(HostPattern, NamesExactlyOneAddressOrName) {
  struct Case {
    std::string entry;
    std::string host;
    std::uint16_t port;
    bool exactly;
  };
  const Case cases[] = {
      {"169.254.169.254", "169.254.169.254", 80, true},
      {"169.254.169.254:80", "169.254.169.254", 80, true},
      {"169.254.169.254:443", "169.254.169.254", 80, false},
      {"169.254.0.0/16", "169.254.169.254", 80, false},
      {"0.0.0.0/0", "169.254.169.254", 80, false},
      {"*", "169.254.169.254", 80, false},
      {"[fd00:ec2::254]", "fd00:ec2::254", 80, true},
      {"fd00:ec2::/32", "fd00:ec2::254", 80, false},
      {"metadata.google.internal", "Metadata.Google.Internal.", 80, true},
      {"*.google.internal", "metadata.google.internal", 80, false},
      {"google.internal", "metadata.google.internal", 80, false},
  };
  for (const auto& c : cases) {
    HostPattern pattern;
    // A plain name stands for one host only in this reading, which is why "google.internal" does
    // not name the host below it.
    ASSERT_EQ(net::parseHostPattern(c.entry, pattern, HostPattern::Names::AsWritten), common::NoError) << c.entry;
    EXPECT_EQ(pattern.namesExactly(c.host, c.port), c.exactly) << c.entry << " for " << c.host;
  }
}

}  // namespace
