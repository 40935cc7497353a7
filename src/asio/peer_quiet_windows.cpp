#include <winsock2.h>

#include "asio/peer_quiet.h"

namespace net {

// Winsock has no per-call non-blocking flag, and Asio leaves its sockets in
// blocking mode there, so a peeking recv could wait: a poll with no wait
// asks instead. Waiting bytes, an end of stream and a reset all report.
bool peerIsQuiet(std::intptr_t nativeSocket) {
  WSAPOLLFD entry{};
  entry.fd = static_cast<SOCKET>(nativeSocket);
  entry.events = POLLRDNORM;
  return ::WSAPoll(&entry, 1, 0) == 0;
}

}  // namespace net
