/*
 * Each output file goes through one helper that opens it, writes the whole text, closes it and
 * throws on failure. WriteNodeFiles leaves passwd empty, so it has to run before AddNodeUser: run
 * later, it would wipe the lines already appended there.
 */
#include "devcloud/node_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace devcloud {
namespace {

void writeFile(const std::string& path, const std::string& text, int flags, mode_t mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, mode);
  bool written = fd >= 0;
  for (std::size_t done = 0; written && done < text.size();) {
    // A write may take only part of the text, so the rest is offered again from done onwards; a
    // call broken off by a signal is simply repeated.
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    written = n > 0;
    if (written) done += static_cast<std::size_t>(n);
  }
  const int error = errno;
  if (fd >= 0 && ::close(fd) != 0) written = false;
  if (!written) throw std::runtime_error("cannot write " + path + ": " + std::strerror(error));
}

}  // namespace

void WriteNodeFiles(const std::string& folder, const std::string& caPem, const Identity& node,
                    const std::string& sshPublicKey) {
  writeFile(folder + "/ca.pem", caPem, O_TRUNC, 0644);
  writeFile(folder + "/node.pem", node.certificatePem, O_TRUNC, 0644);
  // An existing file keeps its mode: the key goes into a fresh one.
  ::unlink((folder + "/node.key").c_str());
  // O_EXCL makes the open fail if a file of that name is there again, so the key can't land in one
  // with a wider mode.
  writeFile(folder + "/node.key", node.privateKeyPem, O_EXCL, 0600);
  std::string line = sshPublicKey;
  if (line.empty() || line.back() != '\n') line += '\n';
  writeFile(folder + "/authorized_keys", line, O_TRUNC, 0644);
  writeFile(folder + "/passwd", "", O_TRUNC, 0644);
}

void AddNodeUser(const std::string& folder, const std::string& user) {
  // O_APPEND: one write per line, so a reader never sees half of one.
  writeFile(folder + "/passwd",
            user + ":x:" + std::to_string(::getuid()) + ":" + std::to_string(::getgid()) + ":dev cloud session:" +
                folder + ":/bin/sh\n",
            O_APPEND, 0644);
}

}  // namespace devcloud
