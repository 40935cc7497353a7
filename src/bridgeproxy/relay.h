#pragma once

// The two-way byte relay of a CONNECT tunnel.

#include <boost/asio/awaitable.hpp>

#include <string>

#include "bridgeproxy/any_stream.h"
#include "bridgeproxy/proxy_server.h"

namespace bridgeproxy {

// Relays between client and target until both directions have ended, then
// closes both. When the target is a bare TCP connection the end of one
// direction is passed on at once (half-close); otherwise both directions run
// until both have ended. early: bytes the client sent after its CONNECT
// head, delivered to the target first.
asio::awaitable<void> relay(ProxyCtx ctx, tcp::socket client, AnyStream target, std::string early);

}  // namespace bridgeproxy
