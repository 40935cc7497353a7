/*
 * Feeds tables of texts to the port and IP address checks. checkPort gives back no error or a
 * message that quotes the input, and isIpAddress a plain yes or no.
 */
#include "client/validation.h"

#include <gtest/gtest.h>

namespace client {
namespace {

TEST(Validation, PortTexts) {
  struct Case {
    std::string port;
    common::Error error;
  };
  // Only digits pass the syntax check, so +80, -1 and a port with a space are invalid syntax,
  // while 0, 000 and 65536 are numbers outside 1 to 65535. Leading zeros are accepted, and a
  // number too big for 64 bits still counts as out of range.
  const Case cases[] = {
      {"1", common::NoError},
      {"8080", common::NoError},
      {"08080", common::NoError},
      {"65535", common::NoError},
      {"0", R"(parsing "0": value out of range)"},
      {"000", R"(parsing "000": value out of range)"},
      {"65536", R"(parsing "65536": value out of range)"},
      {"70000", R"(parsing "70000": value out of range)"},
      {"99999999999999999999999", R"(parsing "99999999999999999999999": value out of range)"},
      {"+80", R"(parsing "+80": invalid syntax)"},
      {"+45123", R"(parsing "+45123": invalid syntax)"},
      {"-0", R"(parsing "-0": invalid syntax)"},
      {"-1", R"(parsing "-1": invalid syntax)"},
      {"", R"(parsing "": invalid syntax)"},
      {"abc", R"(parsing "abc": invalid syntax)"},
      {"80a", R"(parsing "80a": invalid syntax)"},
      {" 80", R"(parsing " 80": invalid syntax)"},
      {"80 ", R"(parsing "80 ": invalid syntax)"},
      {"-", R"(parsing "-": invalid syntax)"},
      {"0x50", R"(parsing "0x50": invalid syntax)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(checkPort(c.port), c.error) << c.port;
  }
}

TEST(Validation, IpAddresses) {
  struct Case {
    std::string text;
    bool ip;
  };
  // Unlike a port, an IPv4 part may not have a leading zero. Brackets and an added port are
  // refused too.
  const Case cases[] = {
      {"10.0.0.7", true},   {"127.0.0.1", true},       {"::1", true},
      {"fe80::1:2", true},  {"::ffff:10.0.0.7", true}, {"localhost", false},
      {"10.0.0", false},    {"256.1.1.1", false},      {"010.0.0.7", false},
      {"[::1]", false},     {"10.0.0.7:80", false},    {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isIpAddress(c.text), c.ip) << c.text;
  }
}

}  // namespace
}  // namespace client
