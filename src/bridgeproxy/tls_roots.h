#pragma once

#include <boost/asio/ssl/context.hpp>

namespace bridgeproxy {

// The TLS client settings for targets and upstream proxies: the machine's
// trusted roots (OpenSSL's default paths, which honour SSL_CERT_FILE and
// SSL_CERT_DIR), peers verified. Built once, shared by all connections.
boost::asio::ssl::context& clientTlsContext();

}  // namespace bridgeproxy
