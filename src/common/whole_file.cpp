#include "common/whole_file.h"

#include <cerrno>
#include <fstream>
#include <random>
#include <string>
#include <system_error>

namespace common {

namespace {

namespace fs = std::filesystem;

// Beside the file, so the rename stays on one file system; a name of its
// own, so two writers never share it.
fs::path partialName(const fs::path& path) {
  std::random_device random;
  fs::path partial = path;
  partial += "." + std::to_string(random()) + ".partial";
  return partial;
}

Error reason(const std::error_code& error) { return error.message(); }

// What path holds now must be a file (or a link, which the rename replaces,
// never what it names): renaming over a device or a pipe would replace it,
// "/dev/null" too when root names it.
Error replaceableNode(const fs::path& path) {
  std::error_code error;
  const fs::file_status status = fs::symlink_status(path, error);
  if (fs::is_directory(fs::status(path, error))) return std::string("is a folder");
  switch (status.type()) {
    case fs::file_type::not_found:
    case fs::file_type::regular:
    case fs::file_type::symlink:
      return NoError;
    default:
      return std::string("is not a plain file");
  }
}

Error writeNew(const fs::path& partial, std::string_view content) {
  {
    errno = 0;
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    // The system's reason, as the open left it.
    if (!out) return errno != 0 ? std::generic_category().message(errno) : std::string("cannot be created");
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    out.close();
    if (!out) return std::string("cannot be written");
  }
  std::error_code error;
  // On Windows a device's name ("NUL", "CON") names the device with any
  // extension too: what was written must be a file of its own.
  if (!fs::is_regular_file(fs::symlink_status(partial, error))) return std::string("is not a plain file");
  using fs::perms;
  fs::permissions(partial, perms::owner_read | perms::owner_write | perms::group_read | perms::others_read, error);
  return error ? reason(error) : NoError;
}

}  // namespace

Error replaceFileWhole(const fs::path& path, std::string_view content) {
  if (Error refused = replaceableNode(path)) return refused;
  const fs::path partial = partialName(path);
  std::error_code error;
  Error failure = writeNew(partial, content);
  if (!failure) {
    fs::rename(partial, path, error);
    if (error) failure = reason(error);
  }
  if (failure) fs::remove(partial, error);
  return failure;
}

Error checkFileReplaceable(const fs::path& path, std::string_view content) {
  if (Error refused = replaceableNode(path)) return refused;
  const fs::path partial = partialName(path);
  std::error_code error;
  Error failure = writeNew(partial, content);
  fs::remove(partial, error);
  return failure;
}

}  // namespace common
