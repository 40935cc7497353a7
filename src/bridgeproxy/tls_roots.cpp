#include "bridgeproxy/tls_roots.h"

namespace bridgeproxy {

boost::asio::ssl::context& clientTlsContext() {
  static boost::asio::ssl::context* context = [] {
    auto* ctx = new boost::asio::ssl::context(boost::asio::ssl::context::tls_client);
    boost::system::error_code ignored;  // without roots every handshake fails verification, which is the report
    ctx->set_default_verify_paths(ignored);
    ctx->set_verify_mode(boost::asio::ssl::verify_peer);
    return ctx;
  }();
  return *context;
}

}  // namespace bridgeproxy
