#include "bridgeproxy/hang_up.h"

namespace bridgeproxy {

// WSAPoll reports a peer's half-close and its close alike: a half-close is
// taken at its word.
bool peerHungUp(boost::asio::ip::tcp::socket&) { return false; }

}  // namespace bridgeproxy
