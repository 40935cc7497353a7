#include <fcntl.h>
#include <sys/socket.h>

#include <cerrno>

#include "asio/listen_address_use.h"

namespace net {

std::error_code setListenAddressUse(std::intptr_t nativeSocket) {
  const int enable = 1;
  if (::setsockopt(static_cast<int>(nativeSocket), SOL_SOCKET, SO_REUSEADDR, &enable, sizeof enable) != 0)
    return std::error_code(errno, std::system_category());
  return {};
}

void keepFromChildren(std::intptr_t nativeSocket) {
  const int descriptor = static_cast<int>(nativeSocket);
  const int flags = ::fcntl(descriptor, F_GETFD);
  if (flags >= 0) ::fcntl(descriptor, F_SETFD, flags | FD_CLOEXEC);
}

}  // namespace net
