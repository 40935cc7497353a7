#include "bridgeproxy/system_trust.h"

namespace bridgeproxy {

void addSystemRoots(boost::asio::ssl::context& context) {
  boost::system::error_code ignored;  // without roots every handshake fails verification, which is the report
  context.set_default_verify_paths(ignored);
}

}  // namespace bridgeproxy
