#pragma once

// A program started by a test and stopped when the test ends (SIGTERM, then
// SIGKILL), with its standard output read in the background.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

// A path under the build folder of the tests (VANTREL_BINARY_DIR).
inline std::string buildPath(const std::string& relative) {
  const char* root = std::getenv("VANTREL_BINARY_DIR");
  return std::string(root != nullptr ? root : ".") + "/" + relative;
}

// Polls a condition every 10 ms until it holds or the time is up.
inline bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

class ChildProcess {
 public:
  struct Options {
    std::vector<std::string> arguments;    // argv; arguments[0] is the name the program sees
    std::string program;                   // what to run; empty: arguments[0] looked up in PATH
    std::vector<std::string> environment;  // extra NAME=value entries
    std::string errorPath;                 // standard error goes there; empty: the test's own
  };

  explicit ChildProcess(const Options& options) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      const int null = ::open("/dev/null", O_RDONLY);
      ::dup2(null, 0);
      ::dup2(out[1], 1);
      if (!options.errorPath.empty()) {
        const int err = ::open(options.errorPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(err, 2);
      }
      for (const auto& entry : options.environment) ::putenv(const_cast<char*>(entry.c_str()));
      std::vector<char*> args;
      for (const auto& arg : options.arguments) args.push_back(const_cast<char*>(arg.c_str()));
      args.push_back(nullptr);
      if (options.program.empty()) {
        ::execvp(args[0], args.data());
      } else {
        ::execv(options.program.c_str(), args.data());
      }
      ::_exit(127);
    }
    ::close(out[1]);
    reader_ = std::thread([this, fd = out[0]] {
      char buffer[4096];
      for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        std::lock_guard guard(lock_);
        if (n <= 0) {
          outputEnded_ = true;
          changed_.notify_all();
          break;
        }
        output_.append(buffer, static_cast<std::size_t>(n));
        changed_.notify_all();
      }
      ::close(fd);
    });
  }
  ~ChildProcess() {
    Stop();
    if (reader_.joinable()) reader_.join();
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // The first line of standard output (without its line feed), once written
  // within the timeout.
  std::optional<std::string> FirstLine(std::chrono::milliseconds timeout) {
    std::unique_lock guard(lock_);
    changed_.wait_for(guard, timeout, [this] { return output_.find('\n') != std::string::npos || outputEnded_; });
    const auto end = output_.find('\n');
    if (end == std::string::npos) return std::nullopt;
    return output_.substr(0, end);
  }

  // Everything written to standard output so far. Once the process has
  // ended, what it wrote may still sit in the pipe: wait (a bounded time)
  // for the reader to reach the pipe's end.
  std::string Output() {
    std::unique_lock guard(lock_);
    if (status_) changed_.wait_for(guard, std::chrono::seconds(5), [this] { return outputEnded_; });
    return output_;
  }

  // The exit status once the process has ended within the timeout.
  std::optional<int> Wait(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!status_) {
      int status = 0;
      if (pid_ <= 0) return std::nullopt;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        break;
      }
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return status_;
  }

  void Stop() {
    if (pid_ <= 0 || status_) return;
    ::kill(pid_, SIGTERM);
    if (!Wait(std::chrono::seconds(5))) {
      ::kill(pid_, SIGKILL);
      Wait(std::chrono::seconds(5));
    }
  }

  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::thread reader_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::string output_;
  bool outputEnded_ = false;
};

}  // namespace testsupport
