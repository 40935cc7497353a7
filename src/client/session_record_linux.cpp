#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include "client/session_record_platform.h"

namespace client {

namespace {

// A folder of ours that no one else may change, made when missing.
bool privateFolder(const std::filesystem::path& folder) {
  ::mkdir(folder.c_str(), 0700);
  struct stat info{};
  return ::lstat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::getuid() &&
         (info.st_mode & 0077) == 0;
}

}  // namespace

std::filesystem::path sessionRecordFolder() {
  // The runtime folder systemd's login gives each user; without one (a
  // container, cron) a folder of the user's own in /tmp.
  std::filesystem::path folder;
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime == '/') {
    folder = std::filesystem::path(runtime) / "vantrel-connect";
  } else {
    folder = "/tmp/vantrel-connect-" + std::to_string(::getuid());
  }
  return privateFolder(folder) ? folder : std::filesystem::path();
}

long currentProcessId() { return static_cast<long>(::getpid()); }

std::string processStartMark(long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The fields after the command name, which may hold blanks: starttime is
  // field 22, the 20th after it.
  const std::size_t end = text.rfind(')');
  if (end == std::string::npos) return {};
  std::istringstream rest(text.substr(end + 1));
  std::string state;
  // An ended process its parent has not yet collected runs no more.
  if (!(rest >> state) || state == "Z" || state == "X") return {};
  std::string field;
  for (int i = 1; i < 20 && rest >> field; ++i) {
  }
  return rest ? field : std::string();
}

}  // namespace client
