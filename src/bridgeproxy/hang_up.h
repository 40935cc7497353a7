#pragma once

// Whether a connection's peer has gone for good or only ended its sending
// side: both read as an end of stream, only the system's poll can tell them
// apart. Its form differs between POSIX sockets and Winsock.

#include <boost/asio/ip/tcp.hpp>

namespace bridgeproxy {

// True when the peer closed or reset the connection for good, where the
// system can tell that from a half-close. Never waits.
bool peerHungUp(boost::asio::ip::tcp::socket& socket);

}  // namespace bridgeproxy
