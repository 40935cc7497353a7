#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "client/background.h"
#include "client/settings.h"
#include "components/base64.h"
#include "kelvologging/logger.h"
#include "processutils/processutils.h"
#include "serviceconnector/serviceconnector.h"

namespace client {

namespace {

using namespace std::chrono_literals;

// How long a start waits for an earlier start in the same folder to finish
// its hand-off (that start holds it at most about handOffTakeLimit).
constexpr auto handOffLockLimit = 30s;
// How long the copy has to take its hand-off file: the foreground's whole
// wait for the verdict (30 polls of 200 ms).
constexpr auto handOffTakeLimit = 6s;
constexpr auto handOffPollInterval = 10ms;

// The background copy started by this process, and its wait status once it
// has ended and been collected.
pid_t _copy = -1;
std::optional<int> _copyStatus;

common::Error systemError(const std::string& what) { return what + ": " + std::strerror(errno); }

bool copyHasEnded() {
  if (_copyStatus) return true;
  if (_copy <= 0) return false;
  int status = 0;
  pid_t got = 0;
  do {
    got = waitpid(_copy, &status, WNOHANG);
  } while (got < 0 && errno == EINTR);
  if (got != _copy) return false;
  _copyStatus = status;
  return true;
}

// One hand-off at a time per folder: ".backgroundInfo" has one name, so a
// start must not write it, nor remove a leftover, while another start's copy
// has yet to take its own. The lock is on the folder itself (no extra file)
// and ends with its holder, however that ends.
class HandOffLock {
 public:
  HandOffLock() = default;
  HandOffLock(const HandOffLock&) = delete;
  HandOffLock& operator=(const HandOffLock&) = delete;
  ~HandOffLock() {
    if (fd_ >= 0) close(fd_);
  }

  common::Error acquire() {
    // A folder that cannot be opened for reading, or a file system without
    // locks: hand off unlocked, as nothing better can be had there.
    fd_ = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0) return common::NoError;
    const auto deadline = std::chrono::steady_clock::now() + handOffLockLimit;
    while (flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK && errno != EINTR) return common::NoError;
      if (std::chrono::steady_clock::now() >= deadline) {
        return common::Error("another start in this directory has not finished handing off its session");
      }
      std::this_thread::sleep_for(handOffPollInterval);
    }
    return common::NoError;
  }

 private:
  int fd_ = -1;
};

bool isFile(const char* path, const struct stat& file) {
  struct stat now {};
  return lstat(path, &now) == 0 && now.st_dev == file.st_dev && now.st_ino == file.st_ino;
}

// This process's arguments exactly as it received them, argument 0 first.
std::vector<std::string> processArguments() {
  std::ifstream file("/proc/self/cmdline", std::ios::binary);
  std::ostringstream content;
  content << file.rdbuf();
  std::vector<std::string> arguments;
  std::string all = content.str();
  for (std::size_t start = 0; start < all.size();) {
    auto end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    arguments.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return arguments;
}

// Creates the file new, readable and writable by the current user alone;
// `created` identifies it.
common::Error writePrivateFile(const char* path, const std::string& content, struct stat& created) {
  int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return systemError(std::string("open ") + path);
  if (fstat(fd, &created) != 0) {
    auto error = systemError(std::string("stat ") + path);
    close(fd);
    return error;
  }
  for (std::size_t written = 0; written < content.size();) {
    ssize_t n = write(fd, content.data() + written, content.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      auto error = systemError(std::string("write ") + path);
      close(fd);
      return error;
    }
    written += static_cast<std::size_t>(n);
  }
  if (close(fd) != 0) return systemError(std::string("close ") + path);
  return common::NoError;
}

// Reads the hand-off file, which must be a regular file private to the
// current user: the text in it decides what the copy connects to.
std::pair<std::string, common::Error> readPrivateFile(const char* path) {
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return {"", systemError(std::string("open ") + path)};
  struct stat info {};
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != geteuid() || (info.st_mode & 077) != 0) {
    close(fd);
    return {"", std::string("open ") + path + ": not a file private to the current user"};
  }
  if (info.st_size > static_cast<off_t>(maxHandOffSize)) {
    close(fd);
    return {"", std::string("open ") + path + ": larger than a hand-off text can be"};
  }
  std::string content;
  char buffer[16384];
  while (content.size() <= maxHandOffSize) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      auto error = systemError(std::string("read ") + path);
      close(fd);
      return {"", error};
    }
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
  }
  close(fd);
  return {content, common::NoError};
}

}  // namespace

void gotoBackground() {
  std::error_code pathError;
  auto executable = std::filesystem::read_symlink("/proc/self/exe", pathError);
  if (pathError) _log->Fatal("Can't determinte binary location ", common::Error(pathError.message()));

  auto [json, jsonError] = serviceconnector::GetInstance().ToJsonString();
  const std::string text = components::encodeBase64(json);
  const auto cannotCreate = [](const common::Error& error) {
    _log->Fatal("Can't create .backgroundInfo - make sure you have write access on the current directory", error);
  };
  HandOffLock lock;
  if (auto error = lock.acquire()) cannotCreate(error);
  // Under the lock a file left here is no other start's pending hand-off:
  // a copy that never took it.
  std::error_code ignored;
  std::filesystem::remove(backgroundInfoFile, ignored);
  struct stat written {};
  if (auto error = writePrivateFile(backgroundInfoFile, text, written)) cannotCreate(error);

  // Everything the child needs is made before fork: after it only
  // async-signal-safe calls may run.
  std::vector<std::string> arguments = backgroundArguments(processArguments(), _instanceUid);
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  const std::string program = executable.string();
  const auto cannotStart = [](const common::Error& error) {
    std::error_code removeError;
    std::filesystem::remove(backgroundInfoFile, removeError);
    _log->Fatal("Can't start background process ", error);
  };

  // The child reports a failed exec through this pipe; a successful exec
  // closes it.
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) cannotStart(systemError("pipe"));
  pid_t child = fork();
  if (child < 0) cannotStart(systemError("fork"));
  if (child == 0) {
    close(report[0]);
    setsid();
    // The copy takes its own stop signals: none stays blocked.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    int devNull = open("/dev/null", O_RDWR);
    if (devNull >= 0) {
      dup2(devNull, STDIN_FILENO);
      dup2(devNull, STDOUT_FILENO);
      dup2(devNull, STDERR_FILENO);
    }
    execv(program.c_str(), argv.data());
    int failure = errno;
    [[maybe_unused]] auto sent = write(report[1], &failure, sizeof failure);
    _exit(127);
  }
  _copy = child;
  close(report[1]);
  int failure = 0;
  ssize_t got = 0;
  do {
    got = read(report[0], &failure, sizeof failure);
  } while (got < 0 && errno == EINTR);
  close(report[0]);
  if (got == static_cast<ssize_t>(sizeof failure)) {
    errno = failure;
    cannotStart(systemError("exec " + program));
  }

  // The lock is held until the copy has taken its file. A copy that has not
  // within the limit is ended, so it can never take a later start's file,
  // and its file goes: the secrets in it must not stay.
  const auto deadline = std::chrono::steady_clock::now() + handOffTakeLimit;
  while (isFile(backgroundInfoFile, written) && !copyHasEnded() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(handOffPollInterval);
  }
  if (isFile(backgroundInfoFile, written)) {
    if (!copyHasEnded()) {
      kill(_copy, SIGKILL);
      int status = 0;
      if (waitpid(_copy, &status, 0) == _copy) _copyStatus = status;
    }
    std::filesystem::remove(backgroundInfoFile, ignored);
  }
}

CopyEnding stopBackgroundCopy() {
  if (_copy <= 0 || copyHasEnded()) return CopyEnding::Before;
  // The copy is our child and not yet collected: its number cannot have
  // gone to another process.
  const bool onRequest = processutils::StopProcess(_copy);
  copyHasEnded();  // collects it: its ending is read for the report
  return onRequest ? CopyEnding::OnRequest : CopyEnding::Forced;
}

bool waitForCopyEnd(std::chrono::milliseconds limit) {
  if (_copy <= 0) {
    std::this_thread::sleep_for(limit);
    return false;
  }
  if (copyHasEnded()) return true;
  // A descriptor that becomes readable when the child ends; the child is not
  // collected yet, so its number is still its own.
  const int ending = static_cast<int>(syscall(SYS_pidfd_open, _copy, 0));
  if (ending >= 0) {
    pollfd wait{ending, POLLIN, 0};
    poll(&wait, 1, static_cast<int>(limit.count()));
    close(ending);
  } else {
    std::this_thread::sleep_for(limit);  // a kernel before 5.3
  }
  return copyHasEnded();
}

std::optional<std::string> backgroundCopyEnding() {
  if (!copyHasEnded()) return std::nullopt;
  const int status = *_copyStatus;
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status)) + " (" + strsignal(WTERMSIG(status)) + ")";
  return std::nullopt;
}

void restoreBackgroundInfo() {
  auto [text, error] = readPrivateFile(backgroundInfoFile);
  std::error_code ignored;
  std::filesystem::remove(backgroundInfoFile, ignored);
  if (error) _log->Fatal("Can't restore background info ", error);
  backgroundInfo = text;
}

}  // namespace client
