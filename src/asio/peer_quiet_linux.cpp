#include <sys/socket.h>

#include <cerrno>

#include "asio/peer_quiet.h"

namespace net {

bool peerIsQuiet(std::intptr_t nativeSocket) {
  char byte;
  const ssize_t n = ::recv(static_cast<int>(nativeSocket), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n >= 0) return false;  // a byte waits, or the end of the stream
  return errno == EAGAIN || errno == EWOULDBLOCK;
}

}  // namespace net
