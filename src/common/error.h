#pragma once

#include <optional>
#include <string>

namespace common {

// The outcome of an operation that can fail: empty on success, otherwise the
// text that explains the failure. The program logger prints an empty one as
// "<nil>".
using Error = std::optional<std::string>;

inline constexpr std::nullopt_t NoError = std::nullopt;

}  // namespace common
