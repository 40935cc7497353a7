#pragma once

// Where the logger's lines go: a standard stream or the log file. A
// descriptor on Linux, a handle on Windows; the system calls sit in the two
// files beside this one.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace kelvologging {

class LogOutput {
 public:
  LogOutput() = default;
  // A standard stream by its C descriptor (2: standard error). Not closed
  // here; none when the descriptor is not open.
  static LogOutput console(int fd);
  // The log file, created or truncated, or none when it cannot be. Every
  // write lands at the end of the file, also when another process appends
  // to it meanwhile, and other processes may read it while it is open: the
  // waiting foreground client reads the background copy's log back.
  static LogOutput logFile(const std::string& path);

  LogOutput(LogOutput&& other) noexcept
      : handle_(std::exchange(other.handle_, kNone)), owned_(std::exchange(other.owned_, false)) {}
  LogOutput& operator=(LogOutput&& other) noexcept {
    if (this != &other) {
      close();
      handle_ = std::exchange(other.handle_, kNone);
      owned_ = std::exchange(other.owned_, false);
    }
    return *this;
  }
  ~LogOutput() { close(); }

  bool isOpen() const { return handle_ != kNone; }
  // Writes all of the text with as few system calls as the system allows,
  // so each line lands whole. Failures are ignored: there is nowhere to
  // report them.
  void write(std::string_view text);

 private:
  static constexpr std::intptr_t kNone = -1;

  LogOutput(std::intptr_t handle, bool owned) : handle_(handle), owned_(owned) {}
  void close();

  std::intptr_t handle_ = kNone;
  bool owned_ = false;
};

}  // namespace kelvologging
