#include <poll.h>

#include "asio/peer_hung_up.h"

namespace net {

// A socket whose peer closed (a socket pair's end) or reset reports POLLHUP
// or POLLERR; one whose peer only shut its sending side reports POLLRDHUP
// alone. (A TCP peer's close reads as a half-close until it resets.)
bool peerHungUp(std::intptr_t nativeSocket) {
  pollfd probe{static_cast<int>(nativeSocket), POLLIN | POLLRDHUP, 0};
  if (::poll(&probe, 1, 0) != 1) return false;
  return (probe.revents & (POLLHUP | POLLERR)) != 0;
}

bool hangUpsTold() { return true; }

}  // namespace net
