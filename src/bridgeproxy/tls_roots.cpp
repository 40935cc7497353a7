/*
 * Builds the TLS client context on the first call and never destroys it, so references stay valid
 * through static destruction.
 */
#include "bridgeproxy/tls_roots.h"

#include "bridgeproxy/system_trust.h"

namespace bridgeproxy {

boost::asio::ssl::context& clientTlsContext() {
  static boost::asio::ssl::context* context = [] {
    auto* ctx = new boost::asio::ssl::context(boost::asio::ssl::context::tls_client);
    addSystemRoots(*ctx);
    ctx->set_verify_mode(boost::asio::ssl::verify_peer);
    return ctx;
  }();
  return *context;
}

}  // namespace bridgeproxy
