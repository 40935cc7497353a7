#include "client/session_record.h"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "client/session_record_platform.h"
#include "common/whole_file.h"
#include "kelvologging/logger.h"

namespace client {

namespace {

// Set once before the exit hook can run; read by it alone.
std::filesystem::path ownRecord;

// A tunnel id as the service gives it (a UUID) and nothing that could lead
// out of the folder.
bool usableAsFileName(const std::string& id) {
  return !id.empty() && id.size() <= 128 && id.front() != '.' && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.';
  });
}

std::filesystem::path recordPath(const std::string& tunnelId) {
  if (!usableAsFileName(tunnelId)) return {};
  const std::filesystem::path folder = sessionRecordFolder();
  return folder.empty() ? folder : folder / (tunnelId + ".session");
}

void removeOwnRecord() {
  std::error_code ignored;
  if (!ownRecord.empty()) std::filesystem::remove(ownRecord, ignored);
}

}  // namespace

void recordServedSession(const std::string& tunnelId) {
  const std::filesystem::path path = recordPath(tunnelId);
  if (path.empty()) return;
  const long pid = currentProcessId();
  // Written whole: a reader never sees half a record.
  if (common::replaceFileWhole(path, std::to_string(pid) + "\n" + processStartMark(pid) + "\n")) return;
  ownRecord = path;
  kelvologging::Logger::addExitHook(removeOwnRecord);
}

std::optional<long> servingProcess(const std::string& tunnelId) {
  const std::filesystem::path path = recordPath(tunnelId);
  if (path.empty()) return std::nullopt;
  std::ifstream in(path);
  long pid = 0;
  std::string mark;
  if (!(in >> pid >> mark)) return std::nullopt;
  if (pid > 0 && pid != currentProcessId() && processStartMark(pid) == mark) return pid;
  // Its client ended without a word (killed): the record no longer holds.
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
  return std::nullopt;
}

}  // namespace client
