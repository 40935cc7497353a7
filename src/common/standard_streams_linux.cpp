#include "common/standard_streams.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace common {

void keepStandardStreamsOpen() {
  for (int stream = STDIN_FILENO; stream <= STDERR_FILENO; ++stream) {
    if (::fcntl(stream, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number: the closed stream's own.
    const int opened = ::open("/dev/null", O_RDWR);
    if (opened >= 0 && opened != stream) ::close(opened);
  }
}

}  // namespace common
