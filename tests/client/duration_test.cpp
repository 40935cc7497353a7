#include "client/duration.h"

#include <gtest/gtest.h>

namespace client {
namespace {

using std::chrono::milliseconds;

TEST(Duration, WholeNumbersWithUnitsLargestFirst) {
  const struct {
    const char* text;
    std::optional<milliseconds> value;
  } cases[] = {
      {"0", milliseconds(0)},
      {"90s", milliseconds(90'000)},
      {"10m", milliseconds(600'000)},
      {"1h30m", milliseconds(5'400'000)},
      {"2h0m5s", milliseconds(7'205'000)},
      {"1500ms", milliseconds(1500)},
      {"1m500ms", milliseconds(60'500)},
      {"168h", milliseconds(604'800'000)},
      // Not a duration: no unit, a unit alone, a sign, a fraction, blanks,
      // units out of order or repeated, unknown units, more than a week.
      {"", std::nullopt},
      {"90", std::nullopt},
      {"s", std::nullopt},
      {"-5m", std::nullopt},
      {"1.5h", std::nullopt},
      {" 5m", std::nullopt},
      {"5m ", std::nullopt},
      {"30s1m", std::nullopt},
      {"1m1m", std::nullopt},
      {"5d", std::nullopt},
      {"5M", std::nullopt},
      {"169h", std::nullopt},
      {"99999999999999999999s", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseDuration(c.text), c.value);
  }
}

}  // namespace
}  // namespace client
