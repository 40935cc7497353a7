/*
 * Pins a decoder that returns what it could read instead of failing, its round trip with the
 * encoder, and the tunnel getters that follow the same rule.
 */
#include "components/base64.h"

#include <gtest/gtest.h>

#include "components/tunnel.h"

namespace components {
namespace {

struct Case {
  const char* name;
  std::string text;
  std::string bytes;
};

TEST(Base64, LenientDecoding) {
  // Once line breaks are skipped, characters count in groups of four. A short last group is
  // completed with padding, but a single leftover character holds 6 bits, too few for a byte, so
  // aGVsb gives just hel.
  const Case cases[] = {
      {"empty", "", ""},
      {"padded", "aGVsbG8=", "hello"},
      {"padding completed", "aGVsbG8", "hello"},
      {"two padding characters completed", "aGk", "hi"},
      {"line breaks skipped", "aGVs\r\nbG8h\nd29y\rbGQ=", "hello!world"},
      {"bad character keeps whole groups before it", "aGVsbG8h*d29y", "hello!"},
      {"bad character inside the first group", "aG*s", ""},
      {"padding inside the text stops there", "aGk=aGVs", "hi"},
      {"lone last character", "aGVsb", "hel"},
      {"url alphabet is not standard", "aGVs-_8h", "hel"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decodeBase64Lenient(c.text), c.bytes) << c.name;
  }
}

TEST(Base64, RoundTripsEveryByte) {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
  // Lengths 1, 2 and 3 encode with two, one and no padding characters; 256 brings in all byte
  // values.
  for (std::size_t length : {0u, 1u, 2u, 3u, 256u}) {
    const std::string part = bytes.substr(0, length);
    EXPECT_EQ(decodeBase64Lenient(encodeBase64(part)), part) << length;
  }
  EXPECT_EQ(encodeBase64("hi"), "aGk=");
}

TEST(Base64, TunnelGettersDecodeTheirField) {
  Tunnel tunnel{.SshKey = "", .KeyCert = "a2V5\r\nY2VydA==", .RootCa = "Y2E*", .Channels = {}};
  EXPECT_EQ(tunnel.GetSshKey(), "");
  EXPECT_EQ(tunnel.GetKeyCert(), "keycert");
  EXPECT_EQ(tunnel.GetRootCa(), "");
}

}  // namespace
}  // namespace components
