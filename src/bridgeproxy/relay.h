#pragma once

// The two-way byte relay of a CONNECT tunnel and of switched protocols.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <string>

#include "bridgeproxy/any_stream.h"
#include "bridgeproxy/client_stream.h"
#include "bridgeproxy/proxy_server.h"

namespace bridgeproxy {

// Once one side has ended its sending, how long the other may stay silent
// before the tunnel is closed: long enough for any answer a real target
// still gives, short enough that abandoned tunnels do not pile up.
inline constexpr std::chrono::minutes kSilentAfterEnd{2};

// Relays between client and target until both directions have ended, then
// closes both. Each end is passed on as a half-close where the other side
// can carry one (a bare TCP connection); a failure or a peer gone for good
// ends both directions. early: bytes the client sent after its CONNECT
// head, delivered to the target first.
asio::awaitable<void> relay(ProxyCtx ctx, ClientStream client, AnyStream target, std::string early);

}  // namespace bridgeproxy
