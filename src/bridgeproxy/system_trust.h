#pragma once

#include <boost/asio/ssl/context.hpp>

namespace bridgeproxy {

// Adds the machine's trusted roots to a TLS client context: OpenSSL's
// default paths (which honour SSL_CERT_FILE and SSL_CERT_DIR) and, on
// Windows, where those paths hold nothing, the system's root store.
void addSystemRoots(boost::asio::ssl::context& context);

}  // namespace bridgeproxy
