#pragma once

#include <cstddef>
#include <string_view>

namespace common {

// Length of the valid UTF-8 sequence that starts at text[i] (1 for ASCII),
// or 0 when none does: a stray byte, a cut-off sequence, an overlong form,
// a surrogate or a value above U+10FFFF.
std::size_t utf8SequenceLength(std::string_view text, std::size_t i);

}  // namespace common
