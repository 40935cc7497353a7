#pragma once

// Captures what the program logger writes to standard error during a test:
// fd 2 goes to a file until the capture ends.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace ghostunnel::fixtures {

class LogCapture {
 public:
  LogCapture() : path_(dir_ / "stderr"), saved_(::dup(2)) {
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
    ::dup2(fd, 2);
    ::close(fd);
  }
  ~LogCapture() {
    ::dup2(saved_, 2);
    ::close(saved_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string text() const { return testsupport::readFile(path_); }

  // The captured lines that contain every one of the parts.
  std::vector<std::string> lines(const std::vector<std::string>& parts) const {
    std::vector<std::string> found;
    std::string all = text();
    for (size_t start = 0, end; start < all.size(); start = end + 1) {
      end = all.find('\n', start);
      if (end == std::string::npos) end = all.size();
      std::string line = all.substr(start, end - start);
      bool matches = true;
      for (const auto& part : parts) matches = matches && line.find(part) != std::string::npos;
      if (matches) found.push_back(line);
    }
    return found;
  }

  // Waits until `count` lines contain every one of the parts.
  bool waitFor(const std::vector<std::string>& parts, size_t count, std::chrono::milliseconds timeout) const {
    return testsupport::eventually([&] { return lines(parts).size() >= count; }, timeout);
  }

 private:
  testsupport::TempDir dir_;
  std::filesystem::path path_;
  int saved_;
};

}  // namespace ghostunnel::fixtures
