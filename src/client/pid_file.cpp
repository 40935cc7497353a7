#include "client/pid_file.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "client/session_record_platform.h"
#include "client/settings.h"
#include "common/utf8_path.h"
#include "common/whole_file.h"
#include "kelvologging/logger.h"
#include "kelvologging/outside_text.h"

namespace client {

namespace {

// Set once before the exit hook can run; read by it alone.
std::filesystem::path ownFile;
std::string ownContent;

void removeOwnPidFile() {
  std::ifstream in(ownFile, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  in.close();
  std::error_code ignored;
  if (content.str() == ownContent) std::filesystem::remove(ownFile, ignored);
}

}  // namespace

void setUpPidFile(bool servesTheSession) {
  if (pidFile.empty()) return;
  const std::filesystem::path path = common::utf8Path(pidFile);
  const std::string content = std::to_string(currentProcessId()) + "\n";
  if (!servesTheSession) {
    // Tried with this id, as long as the copy's give or take a digit: an
    // empty file fits even a full disk.
    if (auto error = common::checkFileReplaceable(path, content)) {
      _log->Fatal("Can't write pid file " + kelvologging::escapeControls(pidFile) + ":", error);
    }
    return;
  }
  if (auto error = common::replaceFileWhole(path, content)) {
    _log->Fatal("Can't write pid file " + kelvologging::escapeControls(pidFile) + ":", error);
  }
  ownFile = path;
  ownContent = content;
  kelvologging::Logger::addExitHook(removeOwnPidFile);
}

}  // namespace client
