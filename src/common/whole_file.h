#pragma once

// A file written whole: others reading it by its name see the old content or
// the new, never a part.

#include <filesystem>
#include <string_view>

#include "common/error.h"

namespace common {

// Writes the content under another name in the same folder, then renames
// it over path, readable by everyone and writable by the owner (0644). On
// failure nothing is left but what path held before. Path must name a file,
// a link or nothing: a folder, a device or a pipe there is refused.
Error replaceFileWhole(const std::filesystem::path& path, std::string_view content);

// Whether replaceFileWhole could write the content to path now: a file of
// that content made and removed again beside it (an empty one fits even a
// full disk), and path itself a file, a link or nothing.
Error checkFileReplaceable(const std::filesystem::path& path, std::string_view content);

}  // namespace common
