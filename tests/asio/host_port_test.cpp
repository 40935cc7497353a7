/*
 * Reads "host:port" text with the port required or with a default, writes it back, and checks the
 * exact error texts. Both readings share one kind of table row, in which an empty error text marks
 * input that must read. IPv6 hosts lose their brackets when read and get them back when written.
 * The formatting test closes the circle by reading each text it wrote and comparing the result
 * with the value it started from.
 */
#include "asio/host_port.h"

#include <gtest/gtest.h>

#include <vector>

namespace net {
namespace {

// In rows that expect an error, host and port are only fillers and are not compared.
struct Case {
  std::string address;
  std::string error;  // empty: it reads as host and port
  std::string host;
  std::uint16_t port;
};

// Colons outside brackets are counted before the port is looked at, so "example.test:https:80"
// fails for its colons. After a closing bracket everything behind the ":" is the port, so
// "[::1]:80:80" fails for the port "80:80". Leading zeros are accepted, a sign or a blank is not,
// and a zone such as "%25eth0" is kept as written.
TEST(HostPort, Parse) {
  // 4000 nines overflow every built-in integer type, so this port has to end in an error and not
  // wrap round to a value in range.
  const std::string thousandDigits(4000, '9');
  for (const Case& c : std::vector<Case>{
           {"example.test:80", "", "example.test", 80},
           {"127.0.0.1:65535", "", "127.0.0.1", 65535},
           {"127.0.0.1:0", "", "127.0.0.1", 0},
           {"127.0.0.1:00080", "", "127.0.0.1", 80},
           {"[::1]:443", "", "::1", 443},
           {"[2001:db8::1]:8080", "", "2001:db8::1", 8080},
           {"[fe80::1%eth0]:22", "", "fe80::1%eth0", 22},
           {"[fe80::1%25eth0]:22", "", "fe80::1%25eth0", 22},
           {"127.0.0.1:65536", "invalid port in address 127.0.0.1:65536", "", 0},
           {"127.0.0.1:" + thousandDigits, "invalid port in address 127.0.0.1:" + thousandDigits, "", 0},
           {"127.0.0.1:http", "invalid port in address 127.0.0.1:http", "", 0},
           {"127.0.0.1:-1", "invalid port in address 127.0.0.1:-1", "", 0},
           {"127.0.0.1:+80", "invalid port in address 127.0.0.1:+80", "", 0},
           {"127.0.0.1: 80", "invalid port in address 127.0.0.1: 80", "", 0},
           {"127.0.0.1:", "invalid port in address 127.0.0.1:", "", 0},
           {"example.test", "missing port in address example.test", "", 0},
           {"", "missing port in address ", "", 0},
           {":80", "missing host in address :80", "", 0},
           {"[]:80", "missing host in address []:80", "", 0},
           {"example.test:https:80", "too many colons in address example.test:https:80", "", 0},
           {"::1:80", "too many colons in address ::1:80", "", 0},
           {"[::1]", "missing port in address [::1]", "", 0},
           {"[::1]80", "missing port in address [::1]80", "", 0},
           {"[::1]:80:80", "invalid port in address [::1]:80:80", "", 0},
           {"[::1", "missing ']' in address [::1", "", 0},
           // Found by fuzzing: "[[::1" in brackets would be written back as "[[::1:443".
           {"[[::1]:443", "unexpected '[' in address [[::1]:443", "", 0},
           {"a]b:80", "unexpected ']' in address a]b:80", "", 0},
           {"a[b:80", "unexpected '[' in address a[b:80", "", 0},
       }) {
    HostPort parsed;
    auto error = parseHostPort(c.address, parsed);
    // Success counts as the empty text, so one comparison covers both the rows that read and those
    // that fail.
    EXPECT_EQ(error.value_or(""), c.error) << c.address;
    if (error) continue;
    // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ(parsed, (HostPort{c.host, c.port})) << c.address;
  }
}

// The default fills in only for a port that is absent altogether. "example.test:" has a colon with
// nothing behind it, which is an invalid port and does not become 443. With the port optional,
// empty input lacks a host, where the stricter reading reports a missing port.
TEST(HostPort, ParseWithDefaultPort) {
  for (const Case& c : std::vector<Case>{
           {"example.test", "", "example.test", 443},
           {"example.test:8443", "", "example.test", 8443},
           {"[::1]", "", "::1", 443},
           {"[::1]:80", "", "::1", 80},
           {"[fe80::1%eth0]", "", "fe80::1%eth0", 443},
           {"", "missing host in address ", "", 0},
           {"[]", "missing host in address []", "", 0},
           {"[::1", "missing ']' in address [::1", "", 0},
           {"[[::1]", "unexpected '[' in address [[::1]", "", 0},
           {"example.test:", "invalid port in address example.test:", "", 0},
           {"example.test:65536", "invalid port in address example.test:65536", "", 0},
           // Outside brackets a colon names a port, so a bare IPv6 literal is no host.
           {"2001:db8::1", "too many colons in address 2001:db8::1", "", 0},
       }) {
    HostPort parsed;
    auto error = parseHostPort(c.address, 443, parsed);
    EXPECT_EQ(error.value_or(""), c.error) << c.address;
    if (error) continue;
    EXPECT_EQ(parsed, (HostPort{c.host, c.port})) << c.address;
  }
}

// The long number is 2^64 + 1: wrapped to 64 bits it would become 1, a valid port, so the row
// shows that overflow is noticed.
TEST(HostPort, PortErrors) {
  for (auto [text, error] : std::vector<std::pair<std::string, std::string>>{
           {"", "missing port"},
           {"x1", "port \"x1\" is not a number"},
           {"1 ", "port \"1 \" is not a number"},
           {"65536", "port 65536 is out of range"},
           {"18446744073709551617", "port 18446744073709551617 is out of range"},
       }) {
    // A marker that none of the rows could produce, so a write made before the failure would show.
    std::uint16_t port = 7;
    EXPECT_EQ(parsePort(text, port).value_or(""), error) << text;
    EXPECT_EQ(port, 7) << "a failed parse leaves the port alone: " << text;
  }
}

TEST(HostPort, Format) {
  for (auto [hostPort, text] : std::vector<std::pair<HostPort, std::string>>{
           {{"example.test", 80}, "example.test:80"},
           {{"127.0.0.1", 0}, "127.0.0.1:0"},
           {{"::1", 65535}, "[::1]:65535"},
           {{"fe80::1%eth0", 22}, "[fe80::1%eth0]:22"},
       }) {
    EXPECT_EQ(hostPort.String(), text);
    HostPort back;
    // The error must be empty here; the comparison after it then proves that nothing was lost in
    // writing.
    EXPECT_FALSE(parseHostPort(text, back)) << text;
    EXPECT_EQ(back, hostPort) << text;
  }
  // A host kept with its brackets (the proxy record's ProxyIp) gets no second pair.
  EXPECT_EQ(joinHostPort("[::1]", "3128"), "[::1]:3128");
  // Gives the same text as the bracketed spelling above, so callers may pass either.
  EXPECT_EQ(joinHostPort("::1", "3128"), "[::1]:3128");
  // An empty port still leaves the colon, a text that parseHostPort refuses.
  EXPECT_EQ(joinHostPort("proxy.test", ""), "proxy.test:");
  EXPECT_EQ(bracketedHost("proxy.test"), "proxy.test");
}

}  // namespace
}  // namespace net
