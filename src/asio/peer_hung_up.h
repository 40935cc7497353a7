#pragma once

// Whether a connection's peer has gone for good or only ended its sending
// side: both read as an end of stream, only the system's poll can tell them
// apart. Never waits.
// Kept free of Boost so the Windows file builds with the platform headers alone.

#include <cstdint>

namespace net {

// True when the peer closed or reset the connection for good, where the
// system can tell that from a half-close. nativeSocket: the socket's handle
// (a descriptor on Linux, a SOCKET on Windows).
bool peerHungUp(std::intptr_t nativeSocket);

// Whether the system can tell a hang-up at all (peerHungUp can be true).
bool hangUpsTold();

}  // namespace net
