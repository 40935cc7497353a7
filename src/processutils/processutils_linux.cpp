#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <system_error>

#include "processutils/processutils.h"

namespace processutils {

namespace {

// The file name of a process's executable; empty when it cannot be read
// (another user's process, a kernel thread, a process that just ended).
std::string executableName(const std::filesystem::path& procEntry) {
  std::error_code error;
  auto target = std::filesystem::read_symlink(procEntry / "exe", error);
  if (error) return {};
  std::string name = target.filename().string();
  // A replaced binary still running shows as "<name> (deleted)".
  constexpr std::string_view deleted = " (deleted)";
  if (name.ends_with(deleted)) name.resize(name.size() - deleted.size());
  return name;
}

}  // namespace

void KillProcess(const std::string& name) {
  const std::string image = linuxImageName(name);
  if (image.empty()) return;
  const pid_t self = getpid();
  const uid_t user = getuid();

  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string pidText = entry.path().filename().string();
    pid_t pid = 0;
    auto [end, parseError] = std::from_chars(pidText.data(), pidText.data() + pidText.size(), pid);
    if (parseError != std::errc() || end != pidText.data() + pidText.size() || pid == self) continue;

    struct stat owner {};
    if (stat(entry.path().c_str(), &owner) != 0 || owner.st_uid != user) continue;
    if (executableName(entry.path()) != image) continue;
    // Forced, as the user asked to end the sessions now.
    kill(pid, SIGKILL);
  }
}

void PreferThroughputScheduling() {
  const sched_param normal{};
  ::sched_setscheduler(0, SCHED_BATCH, &normal);
}

}  // namespace processutils
