#pragma once

// A program of the build run by a test as a child process: environment
// changes and working directory given; standard output and error captured
// to files (readable while it runs); every wait bounded; killed when the
// object goes away.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace testsupport {

class Program {
 public:
  struct Options {
    std::vector<std::string> arguments;                             // argument 0 first
    std::filesystem::path program;                                  // empty: arguments[0]
    std::map<std::string, std::optional<std::string>> environment;  // nullopt removes
    std::filesystem::path workingDirectory;                         // empty: the test's
  };

  explicit Program(Options options) : options_(std::move(options)) {
    stdout_ = outputs_ / "stdout";
    stderr_ = outputs_ / "stderr";
    std::vector<std::string> environmentText;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      std::string text = *entry;
      if (!options_.environment.contains(text.substr(0, text.find('=')))) environmentText.push_back(text);
    }
    for (const auto& [name, value] : options_.environment) {
      if (value) environmentText.push_back(name + "=" + *value);
    }
    std::vector<char*> argv;
    for (auto& argument : options_.arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& entry : environmentText) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string program = options_.program.empty() ? options_.arguments.at(0) : options_.program.string();
    std::string directory = options_.workingDirectory.string();
    int out = open(stdout_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int err = open(stderr_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);

    pid_ = fork();
    if (pid_ == 0) {
      // Ends with the test even when the test crashes before its clean-up.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      int devNull = open("/dev/null", O_RDONLY);
      dup2(devNull, STDIN_FILENO);
      dup2(out, STDOUT_FILENO);
      dup2(err, STDERR_FILENO);
      if (!directory.empty() && chdir(directory.c_str()) != 0) _exit(126);
      execve(program.c_str(), argv.data(), envp.data());
      _exit(127);
    }
    close(out);
    close(err);
  }

  ~Program() { Kill(); }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  pid_t pid() const { return pid_; }

  // The exit status (-1 when ended by a signal), or none when it still runs
  // after the limit.
  std::optional<int> Wait(std::chrono::milliseconds limit) {
    if (status_) return status_;
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return status_;
      }
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  bool Running() { return !Wait(std::chrono::milliseconds(0)); }

  void Kill() {
    if (pid_ <= 0 || status_) return;
    kill(pid_, SIGKILL);
    Wait(std::chrono::seconds(10));
  }

  std::string Stdout() const { return readFile(stdout_); }
  std::string Stderr() const { return readFile(stderr_); }

  // The first full line of standard output, once written within the limit.
  std::optional<std::string> FirstLine(std::chrono::milliseconds limit) {
    std::optional<std::string> line;
    eventually(
        [&] {
          std::string out = Stdout();
          if (auto end = out.find('\n'); end != std::string::npos) line = out.substr(0, end);
          return line.has_value() || !Running();
        },
        limit);
    return line;
  }

 private:
  Options options_;
  TempDir outputs_;
  std::filesystem::path stdout_;
  std::filesystem::path stderr_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

}  // namespace testsupport
