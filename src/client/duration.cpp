#include "client/duration.h"

namespace client {

namespace {

using std::chrono::milliseconds;

constexpr long long kLongestMs = 7LL * 24 * 3600 * 1000;

struct Unit {
  std::string_view name;
  long long ms;
};
// Longest name first where one is the start of another ("ms" before "m").
constexpr Unit kUnits[] = {{"h", 3'600'000}, {"ms", 1}, {"m", 60'000}, {"s", 1000}};

}  // namespace

std::optional<milliseconds> parseDuration(std::string_view text) {
  if (text == "0") return milliseconds(0);
  if (text.empty()) return std::nullopt;
  long long total = 0;
  long long lastUnit = kLongestMs + 1;  // units must shrink from left to right
  while (!text.empty()) {
    long long number = 0;
    std::size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
      number = number * 10 + (text[digits] - '0');
      if (number > kLongestMs) return std::nullopt;
      ++digits;
    }
    if (digits == 0) return std::nullopt;
    text.remove_prefix(digits);
    const Unit* unit = nullptr;
    for (const Unit& candidate : kUnits) {
      if (text.starts_with(candidate.name)) {
        unit = &candidate;
        break;
      }
    }
    if (unit == nullptr || unit->ms >= lastUnit) return std::nullopt;
    lastUnit = unit->ms;
    text.remove_prefix(unit->name.size());
    total += number * unit->ms;
    if (total > kLongestMs) return std::nullopt;
  }
  return milliseconds(total);
}

}  // namespace client
