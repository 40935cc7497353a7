#pragma once

#include <boost/asio/ssl/context.hpp>

namespace bridgeproxy {

// The TLS client settings for targets and upstream proxies: the machine's
// trusted roots (addSystemRoots), peers verified. Built once, shared by all connections.
boost::asio::ssl::context& clientTlsContext();

}  // namespace bridgeproxy
