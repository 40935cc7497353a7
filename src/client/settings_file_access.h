#pragma once

// Reading a --config file the way ssh reads a key: a file that another user
// owns or may write could hand the client any service, proxy or host list,
// so it is refused before its text is looked at.

#include <string>

namespace client {

struct SettingsFileContent {
  std::string text;
  // Empty when the file was read; else why not ("may be written by other
  // users (mode 0664)").
  std::string problem;
  // Users other than the owner may read it: it must then hold no secret.
  bool othersMayRead = false;
  // How the file's access reads, for a refusal: "mode 0644".
  std::string access;
};

// Reads the file (at most maxSettingsFileSize + 1 bytes). Refused: a file
// that is not a plain file, one owned by neither the user nor the
// administrator, one others may write.
SettingsFileContent readSettingsFile(const std::string& path);

}  // namespace client
