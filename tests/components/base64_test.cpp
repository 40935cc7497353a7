/*
 * Checks the two base64 readings side by side on the same texts, then encoding and the Tunnel
 * getters that decode a field. A decode returns the bytes together with an optional error giving
 * the offset of the fault. The lenient reading skips line breaks, completes missing padding and
 * keeps the whole groups before a fault; the strict one wants complete padded text and gives no
 * bytes on a fault.
 */
#include "components/base64.h"

#include <gtest/gtest.h>

#include "components/tunnel.h"

namespace components {
namespace {

struct Case {
  const char* name;
  std::string text;
  std::string bytes;  // the lenient reading's bytes, also before a fault
  std::string lenientError;
  std::string strictError;  // empty: the strict reading gives the same bytes
};

const std::string ok;

std::string at(int byte) { return "illegal base64 data at input byte " + std::to_string(byte); }

TEST(Base64, Decoding) {
  // Offsets count from 0 in the text as given: in aGVs\r\n*G8h the lenient reading stops at the
  // asterisk, byte 6, the strict one already at the carriage return, byte 4. Where characters are
  // missing at the end, the offset is the length of the text, as 5 for aGVsb.
  const Case cases[] = {
      {"empty", "", "", ok, ok},
      {"padded", "aGVsbG8=", "hello", ok, ok},
      {"two padding characters", "aGk=", "hi", ok, ok},
      {"padding completed", "aGVsbG8", "hello", ok, at(7)},
      {"two padding characters completed", "aGk", "hi", ok, at(3)},
      {"line breaks skipped", "aGVs\r\nbG8h\nd29y\rbGQ=", "hello!world", ok, at(4)},
      {"bad character keeps whole groups before it", "aGVsbG8h*d29y", "hello!", at(8), at(8)},
      {"bad character counted with the line breaks before it", "aGVs\r\n*G8h", "hel", at(6), at(4)},
      {"bad character inside the first group", "aG*s", "", at(2), at(2)},
      {"padding inside the text ends it", "aGk=aGVs", "hi", at(3), at(3)},
      {"lone last character", "aGVsb", "hel", at(5), at(5)},
      {"padding alone", "====", "", at(0), at(0)},
      {"url alphabet is not standard", "aGVs-_8h", "hel", at(4), at(4)},
      {"a blank is no base64", "not base64!", "", at(3), at(3)},
  };
  for (const Case& c : cases) {
    auto [bytes, error] = decodeBase64Lenient(c.text);
    EXPECT_EQ(bytes, c.bytes) << c.name;
    EXPECT_EQ(error.value_or(""), c.lenientError) << c.name;
    auto [strictBytes, strictError] = decodeBase64Strict(c.text);
    EXPECT_EQ(strictError.value_or(""), c.strictError) << c.name;
    EXPECT_EQ(strictBytes, c.strictError.empty() ? c.bytes : "") << c.name;
  }
}

TEST(Base64, StrictAcceptsOnlyCompletePaddedText) {
  const std::tuple<std::string, std::string, bool> cases[] = {
      {"", "", true},
      {"YQ==", "a", true},
      {"YWI=", "ab", true},
      {"YWJj", "abc", true},
      {"YQ", "", false},
      {"Y===", "", false},
      {"YQ==YWJj", "", false},
      {"YW\nJj", "", false},
      {"YW-j", "", false},
  };
  for (const auto& [text, bytes, valid] : cases) {
    auto [decoded, error] = decodeBase64Strict(text);
    EXPECT_EQ(!error, valid) << text;
    if (valid) {
      EXPECT_EQ(decoded, bytes) << text;
    }
  }
}

TEST(Base64, RoundTripsEveryByte) {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
  // Lengths 0 to 3 cover each amount of padding. 256 is 85 groups of three and one byte over, so
  // it ends in two padding characters.
  for (std::size_t length : {0u, 1u, 2u, 3u, 256u}) {
    const std::string part = bytes.substr(0, length);
    EXPECT_EQ(decodeBase64Lenient(encodeBase64(part)), std::make_pair(part, common::Error())) << length;
    EXPECT_EQ(decodeBase64Strict(encodeBase64(part)), std::make_pair(part, common::Error())) << length;
  }
  EXPECT_EQ(encodeBase64("hi"), "aGk=");
  EXPECT_EQ(encodeBase64(":"), "Og==");
}

TEST(Base64, TunnelGettersDecodeTheirField) {
  // The line break inside KeyCert would fail the strict reading, so the getters have to follow the
  // lenient one. In RootCa the asterisk falls in the first group, which leaves no whole group to
  // keep.
  Tunnel tunnel{.SshKey = "", .KeyCert = "a2V5\r\nY2VydA==", .RootCa = "Y2E*", .Channels = {}};
  EXPECT_EQ(tunnel.GetSshKey(), "");
  EXPECT_EQ(tunnel.GetKeyCert(), "keycert");
  EXPECT_EQ(tunnel.GetRootCa(), "");
}

}  // namespace
}  // namespace components
