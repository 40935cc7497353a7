#pragma once

// A file written whole: others reading it by its name see the old content or
// the new, never a part.

#include <filesystem>
#include <string_view>

#include "common/error.h"

namespace common {

// Writes the content under another name in the same folder, then renames
// it over path, readable by everyone and writable by the owner (0644). On
// failure nothing is left but what path held before.
Error replaceFileWhole(const std::filesystem::path& path, std::string_view content);

// Whether replaceFileWhole could write path now: a file made and removed
// again beside it, and path itself no folder.
Error checkFileReplaceable(const std::filesystem::path& path);

}  // namespace common
