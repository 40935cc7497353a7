// The access rules alone: what a device's target meets before anything is
// dialled. The metadata endpoints are judged here only, as addresses in
// hand, so no test ever sends them a packet.

#include "bridgeproxy/access_rules.h"

#include <gtest/gtest.h>

namespace {

using bridgeproxy::AccessRules;
namespace ip = boost::asio::ip;

struct Case {
  std::string allow;
  std::string deny;
  std::string host;  // a name, or an address literal
  std::uint16_t port;
  std::string refusedBy;  // empty: allowed
};

// A name alone, or an address literal judged in full.
TEST(AccessRules, JudgeNamesAndAddressLiterals) {
  const Case cases[] = {
      // Nothing given: everything but what stays closed, loopback included.
      {"", "", "localhost", 8080, ""},
      {"", "", "127.0.0.1", 8080, ""},
      {"", "", "intranet.corp.example", 443, ""},
      // The metadata endpoints, by address in any spelling and by name.
      {"", "", "169.254.169.254", 80, "built-in refusal of 169.254.169.254"},
      {"", "", "::ffff:169.254.169.254", 80, "built-in refusal of 169.254.169.254"},
      {"", "", "169.254.169.254.", 80, "built-in refusal of 169.254.169.254"},
      {"", "", "fd00:ec2::254", 80, "built-in refusal of fd00:ec2::254"},
      {"", "", "100.100.100.200", 80, "built-in refusal of 100.100.100.200"},
      {"", "", "Metadata.Google.Internal.", 80, "built-in refusal of metadata.google.internal"},
      {"", "", "fd00:ec2::254%1", 80, "built-in refusal of fd00:ec2::254"},
      // Spellings the system's resolver and proxies read as an address.
      {"", "", "0xa9fea9fe", 80, "built-in refusal of 169.254.169.254"},
      {"", "", "169.254.43518", 80, "built-in refusal of 169.254.169.254"},
      {"", "", "0251.0376.0251.0376", 80, "built-in refusal of 169.254.169.254"},
      {"", "127.0.0.2", "2130706434", 80, "deny-hosts entry 127.0.0.2"},
      {"", "127.0.0.0/8", "127.1", 80, "deny-hosts entry 127.0.0.0/8"},
      {"", "127.0.0.2", "0x7f.0.0.2.", 80, "deny-hosts entry 127.0.0.2"},
      {"", "", "1.2.3.4.5", 80, ""},
      {"", "", "0x", 80, ""},
      {"", "", "169.254.169.253", 80, ""},
      // Opened only by an entry naming exactly that address or name.
      {"169.254.169.254", "", "169.254.169.254", 80, ""},
      {"169.254.169.254:80", "", "169.254.169.254", 80, ""},
      {"169.254.169.254:443", "", "169.254.169.254", 80, "built-in refusal of 169.254.169.254"},
      {"169.254.0.0/16", "", "169.254.169.254", 80, "built-in refusal of 169.254.169.254"},
      {"*", "", "169.254.169.254", 80, "built-in refusal of 169.254.169.254"},
      {"0.0.0.0/0", "", "169.254.169.254", 80, "built-in refusal of 169.254.169.254"},
      {"[fd00:ec2::254]", "", "fd00:ec2::254", 80, ""},
      {"metadata.google.internal", "", "metadata.google.internal", 80, ""},
      {"*.google.internal", "", "metadata.google.internal", 80, "built-in refusal of metadata.google.internal"},
      // A deny entry always wins, allowed or not.
      {"", "10.0.0.0/8", "10.1.2.3", 80, "deny-hosts entry 10.0.0.0/8"},
      {"10.1.2.3", "10.0.0.0/8", "10.1.2.3", 80, "deny-hosts entry 10.0.0.0/8"},
      {"", "169.254.169.254", "169.254.169.254", 80, "deny-hosts entry 169.254.169.254"},
      {"", "*.corp.example", "a.corp.example", 80, "deny-hosts entry *.corp.example"},
      {"", "*.corp.example", "corp.example", 80, ""},
      {"", "intranet:8000-8099", "INTRANET.", 8050, "deny-hosts entry intranet:8000-8099"},
      {"", "intranet:8000-8099", "intranet", 8100, ""},
      {"", "[::1]", "::1", 80, "deny-hosts entry [::1]"},
      {"", "[::1]", "::1%1", 80, "deny-hosts entry [::1]"},
      // An IPv4 entry in its IPv6 spelling is that IPv4 address.
      {"", "[::ffff:127.0.0.2]", "127.0.0.2", 80, "deny-hosts entry [::ffff:127.0.0.2]"},
      {"", "[::ffff:127.0.0.0]/104", "::ffff:127.0.0.9", 80, "deny-hosts entry [::ffff:127.0.0.0]/104"},
      // With an allow list, a literal must be on it; a name waits for its
      // addresses.
      {"10.0.0.0/8:443", "", "10.9.9.9", 443, ""},
      {"10.0.0.0/8:443", "", "10.9.9.9", 80, "no allow-hosts entry"},
      {"10.0.0.0/8", "", "192.168.1.1", 80, "no allow-hosts entry"},
      {"10.0.0.0/8", "", "intranet", 80, ""},
  };
  for (const auto& c : cases) {
    AccessRules rules;
    ASSERT_EQ(rules.read(c.allow, c.deny), common::NoError) << c.allow << " / " << c.deny;
    bool allowedByName = false;
    EXPECT_EQ(rules.refusesName(c.host, c.port, allowedByName).value_or(""), c.refusedBy)
        << "allow \"" << c.allow << "\", deny \"" << c.deny << "\", " << c.host << ":" << c.port;
  }
}

// A resolved address, after its name passed: on the allow list by name or
// by address, never on the deny list.
TEST(AccessRules, JudgeTheAddressesANameResolvesTo) {
  const Case cases[] = {
      {"", "", "127.0.0.1", 80, ""},
      {"", "127.0.0.2", "127.0.0.2", 80, "deny-hosts entry 127.0.0.2"},
      {"", "", "169.254.169.254", 80, "built-in refusal of 169.254.169.254"},
      {"", "", "::ffff:100.100.100.200", 80, "built-in refusal of 100.100.100.200"},
      // The name was on the allow list: its addresses need not be.
      {"intranet", "", "10.1.1.1", 80, ""},
      {"intranet", "10.0.0.0/8", "10.1.1.1", 80, "deny-hosts entry 10.0.0.0/8"},
      {"intranet", "", "169.254.169.254", 80, "built-in refusal of 169.254.169.254"},
      // It was not: the address must be.
      {"10.0.0.0/8", "", "10.1.1.1", 80, ""},
      {"10.0.0.0/8", "", "192.168.1.1", 80, "no allow-hosts entry"},
  };
  for (const auto& c : cases) {
    AccessRules rules;
    ASSERT_EQ(rules.read(c.allow, c.deny), common::NoError);
    bool allowedByName = false;
    ASSERT_FALSE(rules.refusesName("intranet", c.port, allowedByName));
    EXPECT_EQ(rules.refusesAddress(ip::make_address(c.host), c.port, allowedByName).value_or(""), c.refusedBy)
        << "allow \"" << c.allow << "\", deny \"" << c.deny << "\", " << c.host;
  }
}

TEST(AccessRules, KeepTheClientsListenersClosedUnlessNamed) {
  AccessRules rules;
  ASSERT_EQ(rules.read("", ""), common::NoError);
  rules.refuseListener(ip::tcp::endpoint(ip::make_address("127.0.0.1"), 9717));
  bool allowedByName = false;
  for (const std::string host : {"127.0.0.1", "localhost", "LOCALHOST.", "0.0.0.0"}) {
    EXPECT_TRUE(rules.refusesName(host, 9717, allowedByName)) << host;
  }
  EXPECT_FALSE(rules.refusesName("127.0.0.1", 9718, allowedByName));
  EXPECT_TRUE(rules.refusesAddress(ip::make_address("127.0.0.1"), 9717, true));

  // A zone id on an IPv6 listener's address leads to the same listener.
  AccessRules v6;
  ASSERT_EQ(v6.read("", ""), common::NoError);
  v6.refuseListener(ip::tcp::endpoint(ip::make_address("::1"), 9717));
  EXPECT_TRUE(v6.refusesName("::1%1", 9717, allowedByName));
  EXPECT_TRUE(v6.refusesAddress(ip::make_address("::1%1"), 9717, true));

  AccessRules opened;
  ASSERT_EQ(opened.read("127.0.0.1:9717", ""), common::NoError);
  opened.refuseListener(ip::tcp::endpoint(ip::make_address("127.0.0.1"), 9717));
  EXPECT_FALSE(opened.refusesAddress(ip::make_address("127.0.0.1"), 9717, true));
}

TEST(AccessRules, NameTheListThatDoesNotRead) {
  AccessRules rules;
  EXPECT_EQ(rules.read("a.test,10.0.0.0/33", "").value_or(""),
            "allow-hosts: invalid CIDR prefix in host pattern 10.0.0.0/33");
  EXPECT_EQ(rules.read("", "h:70000").value_or(""), "deny-hosts: invalid port in host pattern h:70000");
  EXPECT_EQ(rules.read(" , ", "a.test,").value_or("reads"), "reads");
}

}  // namespace
