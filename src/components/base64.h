#pragma once

#include <string>
#include <string_view>

namespace components {

// Decodes standard-alphabet base64 leniently: carriage returns and line feeds
// are skipped and a short last group is completed with "=". A fault is not
// reported: the result holds the bytes of the whole groups of four characters
// before it, and whoever consumes the bytes fails on them instead.
std::string decodeBase64Lenient(std::string_view text);

// Standard-alphabet base64 with padding.
std::string encodeBase64(std::string_view bytes);

}  // namespace components
