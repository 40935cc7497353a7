/*
 * Sends log text to a file descriptor: a standard stream, which is only borrowed, or a log file
 * opened here, which close() releases.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "kelvologging/log_output.h"

namespace kelvologging {

LogOutput LogOutput::console(int fd) { return fd >= 0 ? LogOutput(fd, false) : LogOutput(); }

LogOutput LogOutput::logFile(const std::string& path) {
  // O_APPEND: each write goes to the end, whoever else appends.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
  return fd >= 0 ? LogOutput(fd, true) : LogOutput();
}

void LogOutput::write(std::string_view text) {
  if (!isOpen()) return;
  const int fd = static_cast<int>(handle_);
  // The system may take fewer bytes than offered: if it takes 60 of 100, the next round offers the
  // other 40.
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

void LogOutput::close() {
  if (owned_ && isOpen()) ::close(static_cast<int>(handle_));
  handle_ = kNone;
  owned_ = false;
}

}  // namespace kelvologging
