#pragma once

// A target that answers 101 Switching Protocols no longer speaks HTTP on
// that connection: the answer goes to the device, and from then on the bytes
// are relayed both ways as in a CONNECT tunnel. Neither connection carries
// another request.

#include <boost/asio/awaitable.hpp>

namespace bridgeproxy {

struct ProxyCtx;
class ResponseWriter;
class Response;

boost::asio::awaitable<void> relaySwitchedProtocols(ProxyCtx& ctx, ResponseWriter& w, Response& response);

}  // namespace bridgeproxy
