#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace client {

// A duration as a user writes one: whole numbers each followed by a unit
// of h, m, s or ms, largest first ("90s", "10m", "1h30m", "1500ms"), or
// "0". None for anything else, and for more than a week (no session is
// kept waiting that long, and the sum stays far from overflow).
std::optional<std::chrono::milliseconds> parseDuration(std::string_view text);

}  // namespace client
