#pragma once

// How a listening socket shares its address with other sockets, set between
// open and bind. Each platform has its own rule:
// - Linux: SO_REUSEADDR, so a listener can bind again while connections of
//   an earlier one on that port linger in TIME_WAIT; a port that another
//   socket listens on still fails the bind.
// - Windows: SO_EXCLUSIVEADDRUSE. There SO_REUSEADDR would let the bind
//   succeed on a port another socket is listening on, and exclusive use
//   also keeps other sockets from binding ours.
// Kept free of Boost so the Windows file builds with the platform headers alone.

#include <cstdint>
#include <system_error>

namespace net {

// nativeSocket: the socket's handle (a descriptor on Linux, a SOCKET on Windows).
std::error_code setListenAddressUse(std::intptr_t nativeSocket);

// Keeps a listening socket out of the programs this process starts (the
// background copy, the desktop's proxy settings tool), which would otherwise
// hold its port for as long as they run.
void keepFromChildren(std::intptr_t nativeSocket);

}  // namespace net
