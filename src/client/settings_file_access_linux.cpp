#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "client/settings_file.h"
#include "client/settings_file_access.h"

namespace client {

namespace {

std::string modeText(mode_t mode) {
  char text[16];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

}  // namespace

SettingsFileContent readSettingsFile(const std::string& path) {
  SettingsFileContent content;
  // The checks and the read are of one opened file, so it cannot be swapped
  // between them.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    content.problem = std::strerror(errno);
    return content;
  }
  struct stat facts {};
  if (::fstat(fd, &facts) != 0) {
    content.problem = std::strerror(errno);
  } else if (!S_ISREG(facts.st_mode)) {
    content.problem = "not a plain file";
  } else if (facts.st_uid != ::geteuid() && facts.st_uid != 0) {
    content.problem = "owned by another user (uid " + std::to_string(facts.st_uid) + ")";
  } else if ((facts.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    content.problem = "may be written by other users (mode " + modeText(facts.st_mode) + ")";
  }
  content.othersMayRead = (facts.st_mode & 077) != 0;
  content.access = "mode " + modeText(facts.st_mode);
  char buffer[16 * 1024];
  while (content.problem.empty() && content.text.size() <= maxSettingsFileSize) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) content.problem = std::strerror(errno);
    if (got <= 0) break;
    content.text.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return content;
}

}  // namespace client
