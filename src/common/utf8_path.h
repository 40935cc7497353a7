#pragma once

// A file path given as UTF-8 (every path the program holds is). Built from
// char8_t, it becomes the system's own form on each platform: UTF-16 on
// Windows, where a path from a plain string would be read in the ANSI code
// page; the same bytes on Linux.

#include <filesystem>
#include <string_view>

namespace common {

inline std::filesystem::path utf8Path(std::string_view text) {
  return std::filesystem::path(std::u8string_view(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}

}  // namespace common
