#include "bridgeproxy/hang_up.h"

#include <poll.h>

namespace bridgeproxy {

// A socket whose peer closed (a socket pair's end) or reset reports POLLHUP
// or POLLERR; one whose peer only shut its sending side reports POLLRDHUP
// alone. (A TCP peer's close reads as a half-close until it resets.)
bool peerHungUp(boost::asio::ip::tcp::socket& socket) {
  pollfd probe{socket.native_handle(), POLLIN | POLLRDHUP, 0};
  if (::poll(&probe, 1, 0) != 1) return false;
  return (probe.revents & (POLLHUP | POLLERR)) != 0;
}

}  // namespace bridgeproxy
