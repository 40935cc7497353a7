#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "client/background.h"
#include "client/settings.h"
#include "components/base64.h"
#include "kelvologging/logger.h"
#include "serviceconnector/serviceconnector.h"

namespace client {

namespace {

common::Error systemError(const std::string& what) { return what + ": " + std::strerror(errno); }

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

// Creates the file new, readable and writable by the current user alone.
common::Error writePrivateFile(const char* path, const std::string& content) {
  int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return systemError(std::string("open ") + path);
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
  std::string content;
  char buffer[16384];
  while (true) {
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
  std::error_code ignored;
  std::filesystem::remove(backgroundInfoFile, ignored);
  if (auto error = writePrivateFile(backgroundInfoFile, text)) {
    _log->Fatal("Can't create .backgroundInfo - make sure you have write access on the current directory", error);
  }

  // Everything the child needs is made before fork: after it only
  // async-signal-safe calls may run.
  std::vector<std::string> arguments = backgroundArguments(processArguments(), _instanceUid);
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  const std::string program = executable.string();

  // The child reports a failed exec through this pipe; a successful exec
  // closes it.
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) _log->Fatal("Can't start background process ", systemError("pipe"));
  pid_t child = fork();
  if (child < 0) _log->Fatal("Can't start background process ", systemError("fork"));
  if (child == 0) {
    close(report[0]);
    setsid();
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
  close(report[1]);
  int failure = 0;
  ssize_t got = 0;
  do {
    got = read(report[0], &failure, sizeof failure);
  } while (got < 0 && errno == EINTR);
  close(report[0]);
  if (got == static_cast<ssize_t>(sizeof failure)) {
    errno = failure;
    _log->Fatal("Can't start background process ", systemError("exec " + program));
  }
}

void restoreBackgroundInfo() {
  auto [text, error] = readPrivateFile(backgroundInfoFile);
  std::error_code ignored;
  std::filesystem::remove(backgroundInfoFile, ignored);
  if (error) _log->Fatal("Can't restore background info ", error);
  backgroundInfo = text;
}

}  // namespace client
