#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <system_error>

#include "processutils/processutils.h"
#include "processutils/processutils_linux.h"

namespace processutils {

namespace {

constexpr std::string_view deletedSuffix = " (deleted)";

// The path the kernel shows for a process's executable, without the mark
// of a file that was removed or replaced while it ran.
std::filesystem::path executablePath(const std::filesystem::path& link, std::error_code& error) {
  std::string path = std::filesystem::read_symlink(link, error).string();
  if (path.ends_with(deletedSuffix)) path.resize(path.size() - deletedSuffix.size());
  return path;
}

}  // namespace

void killProcessesRunning(const std::filesystem::path& executable) {
  struct stat wanted {};
  if (stat(executable.c_str(), &wanted) != 0) return;
  std::error_code error;
  std::filesystem::path wantedPath = std::filesystem::canonical(executable, error);
  // Our own executable, replaced since we started, resolves to no file.
  if (error) wantedPath = executablePath(executable, error);
  const pid_t self = getpid();
  const uid_t user = getuid();

  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string pidText = entry.path().filename().string();
    pid_t pid = 0;
    auto [end, parseError] = std::from_chars(pidText.data(), pidText.data() + pidText.size(), pid);
    if (parseError != std::errc() || end != pidText.data() + pidText.size() || pid == self) continue;

    struct stat owner {};
    if (stat(entry.path().c_str(), &owner) != 0 || owner.st_uid != user) continue;
    // Unreadable for another user's process, a kernel thread, a process
    // that just ended: none of ours.
    std::error_code linkError;
    const std::filesystem::path running = executablePath(entry.path() / "exe", linkError);
    if (linkError) continue;
    struct stat file {};
    const bool sameFile = stat((entry.path() / "exe").c_str(), &file) == 0 && file.st_dev == wanted.st_dev &&
                          file.st_ino == wanted.st_ino;
    if (!sameFile && running != wantedPath) continue;
    // Forced, as the user asked to end the sessions now.
    kill(pid, SIGKILL);
  }
}

void KillProcess(const std::string& /*name*/) {
  // The name the user typed may be a symlink or an alias of the program
  // file; our own executable names the program exactly.
  killProcessesRunning("/proc/self/exe");
}

void PreferThroughputScheduling() {
  const sched_param normal{};
  ::sched_setscheduler(0, SCHED_BATCH, &normal);
}

}  // namespace processutils
