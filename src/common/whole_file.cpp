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
  using fs::perms;
  fs::permissions(partial, perms::owner_read | perms::owner_write | perms::group_read | perms::others_read, error);
  return error ? reason(error) : NoError;
}

}  // namespace

Error replaceFileWhole(const fs::path& path, std::string_view content) {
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

Error checkFileReplaceable(const fs::path& path) {
  std::error_code error;
  if (fs::is_directory(path, error)) return std::string("is a folder");
  const fs::path partial = partialName(path);
  Error failure = writeNew(partial, "");
  fs::remove(partial, error);
  return failure;
}

}  // namespace common
