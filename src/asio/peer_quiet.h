#pragma once

// Whether a connection kept open between requests is still quiet: the peer
// has neither sent anything nor closed it since the last read, so a read now
// would have to wait. Asks the system without reading (and without waiting,
// whether or not the socket is in non-blocking mode).
// Kept free of Boost so the Windows file builds with the platform headers alone.

#include <cstdint>

namespace net {

// nativeSocket: the socket's handle (a descriptor on Linux, a SOCKET on Windows).
bool peerIsQuiet(std::intptr_t nativeSocket);

}  // namespace net
