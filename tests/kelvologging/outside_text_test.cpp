/*
 * Runs two filters for text from outside, one for control characters and one for credentials in
 * URLs, over tables of inputs and exact results.
 */
#include "kelvologging/outside_text.h"

#include <gtest/gtest.h>

namespace kelvologging {
namespace {

TEST(EscapeControls, EveryControlByteBecomesVisible) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain text, C:\\path and UTF-8 \xE2\x96\xB6", "plain text, C:\\path and UTF-8 \xE2\x96\xB6"},
      {"one\ntwo\r\nthree\tfour", R"(one\ntwo\r\nthree\tfour)"},
      {std::string("nul\0bell\a", 9) + "\x1b[31mdel\x7f", R"(nul\x00bell\x07\x1b[31mdel\x7f)"},
      // C1 controls and the line separators; other UTF-8 (no-break space,
      // ellipsis) stays.
      {"nel\xC2\x85" "csi\xC2\x9B" "2J ls\xE2\x80\xA8" "ps\xE2\x80\xA9 \xC2\xA0\xE2\x80\xA6",
       R"(nel\u0085csi\u009b2J ls\u2028ps\u2029 )" "\xC2\xA0\xE2\x80\xA6"},
      {"cut \xC2", "cut \xC2"},
      {"", ""},
  };
  for (const auto& [text, escaped] : cases) EXPECT_EQ(escapeControls(text), escaped) << escaped;
}

TEST(WithoutCredentials, DropsTheUserInformationOnly) {
  // The user part runs to the last @ before the path, so "user:pa@ss@" goes as a whole. An @ in
  // the query, or in text without a scheme, stays.
  const std::pair<std::string, std::string> cases[] = {
      {"http://user:pa@ss@proxy.example:8080/proxy.pac", "http://proxy.example:8080/proxy.pac"},
      {"https://token@[2001:db8::1]/wpad.dat?x=1", "https://[2001:db8::1]/wpad.dat?x=1"},
      {"http://proxy.example/pac?owner=a@b", "http://proxy.example/pac?owner=a@b"},
      {"http://proxy.example", "http://proxy.example"},
      {"file:///etc/proxy.pac", "file:///etc/proxy.pac"},
      {"not a url @ all", "not a url @ all"},
  };
  for (const auto& [url, shown] : cases) EXPECT_EQ(withoutCredentials(url), shown) << url;
}

}  // namespace
}  // namespace kelvologging
