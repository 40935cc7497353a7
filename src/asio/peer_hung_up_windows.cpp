#include "asio/peer_hung_up.h"

namespace net {

// WSAPoll reports a peer's half-close and its close alike: a half-close is
// taken at its word.
bool peerHungUp(std::intptr_t) { return false; }

bool hangUpsTold() { return false; }

}  // namespace net
