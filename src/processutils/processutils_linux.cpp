#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

#include "processutils/processutils.h"
#include "processutils/processutils_linux.h"

namespace processutils {

namespace {

constexpr std::string_view deletedSuffix = " (deleted)";
// The wait for processes already forced: only one stuck in the kernel
// takes longer.
constexpr std::chrono::seconds forcedEndLimit{5};
// How long the user waits at most for the running copies to end their
// sessions before they are forced.
constexpr std::chrono::seconds stopGrace{5};

// Through the system calls: the C library's header for them lacks C++
// linkage here.
int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
void pidfdSignal(int pidfd, int signal) { ::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0); }

// The path the kernel shows for a process's executable, without the mark
// of a file that was removed or replaced while it ran.
std::filesystem::path executablePath(const std::filesystem::path& link, std::error_code& error) {
  std::string path = std::filesystem::read_symlink(link, error).string();
  if (path.ends_with(deletedSuffix)) path.resize(path.size() - deletedSuffix.size());
  return path;
}

// Waits until every process in `pids` (pidfds) has ended or the deadline
// has passed; the ended ones are closed and removed.
void waitForEnds(std::vector<int>& pids, std::chrono::steady_clock::time_point deadline) {
  while (!pids.empty()) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    std::vector<pollfd> ends;
    for (int pid : pids) ends.push_back({pid, POLLIN, 0});
    if (poll(ends.data(), ends.size(), static_cast<int>(left.count())) < 0 && errno != EINTR) return;
    std::vector<int> running;
    for (const pollfd& end : ends) {
      if (end.revents != 0) {
        close(end.fd);
      } else {
        running.push_back(end.fd);
      }
    }
    pids = running;
  }
}

// The processes of the current user, other than the caller, that run the
// executable, each held by a pidfd: a signal through it reaches that
// process even if its number has been reused since.
std::vector<int> processesRunning(const std::filesystem::path& executable) {
  std::vector<int> found;
  struct stat wanted {};
  if (stat(executable.c_str(), &wanted) != 0) return found;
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

    // Held first, then checked: what is checked is then the held process.
    const int handle = pidfdOpen(pid);
    if (handle < 0) continue;
    struct stat owner {};
    bool ours = stat(entry.path().c_str(), &owner) == 0 && owner.st_uid == user;
    // Unreadable for another user's process, a kernel thread, a process
    // that just ended: none of ours.
    std::error_code linkError;
    const std::filesystem::path running = ours ? executablePath(entry.path() / "exe", linkError) : "";
    struct stat file {};
    const bool sameFile = stat((entry.path() / "exe").c_str(), &file) == 0 && file.st_dev == wanted.st_dev &&
                          file.st_ino == wanted.st_ino;
    ours = ours && !linkError && (sameFile || running == wantedPath);
    if (ours) {
      found.push_back(handle);
    } else {
      close(handle);
    }
  }
  return found;
}

// Asks every held process (pidfds) to end, forces those still running
// after the grace and waits for them; closes every pidfd. Returns how many
// had to be forced.
std::size_t stopHeld(std::vector<int> pids, std::chrono::milliseconds grace) {
  for (int pid : pids) pidfdSignal(pid, SIGTERM);
  waitForEnds(pids, std::chrono::steady_clock::now() + grace);
  const std::size_t forced = pids.size();
  for (int pid : pids) pidfdSignal(pid, SIGKILL);
  waitForEnds(pids, std::chrono::steady_clock::now() + forcedEndLimit);
  for (int pid : pids) close(pid);
  return forced;
}

}  // namespace

void stopProcessesRunning(const std::filesystem::path& executable, std::chrono::milliseconds grace) {
  stopHeld(processesRunning(executable), grace);
}

bool stopProcess(long pid, std::chrono::milliseconds grace) {
  if (pid <= 0) return false;
  const int handle = pidfdOpen(static_cast<pid_t>(pid));
  if (handle < 0) return false;
  return stopHeld({handle}, grace) == 0;
}

bool StopProcess(long pid) { return stopProcess(pid, stopGrace); }

void KillProcess(const std::string& /*name*/) {
  // The name the user typed may be a symlink or an alias of the program
  // file; our own executable names the program exactly.
  stopProcessesRunning("/proc/self/exe", stopGrace);
}

void SetEnvironmentValue(const std::string& name, const std::string& value) {
  ::setenv(name.c_str(), value.c_str(), 1);
}

void PreferThroughputScheduling() {
  const sched_param normal{};
  ::sched_setscheduler(0, SCHED_BATCH, &normal);
}

}  // namespace processutils
