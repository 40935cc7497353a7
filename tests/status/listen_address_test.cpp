/*
 * Runs parseListenAddress over a table of texts it must accept and a table of those it must
 * refuse. The parser returns an address with an optional error: the first table compares host and
 * port, the second looks into the error's text.
 */
#include "status/listen_address.h"

#include <gtest/gtest.h>

namespace status {
namespace {

TEST(ListenAddress, WhatTheFlagAccepts) {
  const struct {
    std::string text;
    std::string host;
    unsigned short port;
  } cases[] = {
      {"127.0.0.1:9100", "127.0.0.1", 9100},
      {"0.0.0.0:1", "0.0.0.0", 1},
      {"[::1]:65535", "::1", 65535},
      {"[::]:80", "::", 80},
      {":9100", "127.0.0.1", 9100},  // a port alone is loopback
      {"9100", "127.0.0.1", 9100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto [address, error] = parseListenAddress(c.text);
    // The message after << is evaluated only when the assertion fails, so the error is
    // dereferenced only when there is one.
    ASSERT_FALSE(error) << *error;
    EXPECT_EQ(address.Host, c.host);
    EXPECT_EQ(address.Port, c.port);
  }
}

TEST(ListenAddress, WhatTheFlagRefusesAndWhy) {
  // Each reason is a fragment searched for in the error, so the wording around it may change. Port
  // 65536 is one past the highest port, and the twenty-digit one must be refused as out of range,
  // not wrap round to a valid number.
  const struct {
    std::string text;
    std::string reason;
  } cases[] = {
      {"", "missing port"},
      {"127.0.0.1", "is not a number"},  // dots are not digits
      {"127.0.0.1:", "missing port"},
      {"127.0.0.1:0", "port 0 is out of range"},
      {"127.0.0.1:65536", "out of range"},
      {"127.0.0.1:99999999999999999999", "out of range"},
      {"127.0.0.1:+80", "is not a number"},
      {"127.0.0.1: 80", "is not a number"},
      {"localhost:9100", "is not an IP address"},
      {"256.1.1.1:9100", "is not an IP address"},
      {"::1:9100", "needs brackets"},
      {"[::1]9100", "expected [ipv6]:port"},
      {"[::1", "expected [ipv6]:port"},
      {"[nonsense]:80", "is not an IP address"},
      {"[]:9100", "\"[]\" names no address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto [address, error] = parseListenAddress(c.text);
    ASSERT_TRUE(error);
    EXPECT_NE(error->find(c.reason), std::string::npos) << *error;
  }
}

}  // namespace
}  // namespace status
