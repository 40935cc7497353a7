/*
 * Turns a target's 101 answer into a two-way byte relay. The target's stream is taken out of the
 * response first, then the device's socket out of the writer, and a detached relay ends up owning
 * both. Up to the hijack a failure can still be answered through the writer; after it, both ends
 * are simply closed.
 */
#include "bridgeproxy/switched_protocols.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "bridgeproxy/forward.h"
#include "bridgeproxy/http_server.h"
#include "bridgeproxy/proxy_server.h"
#include "bridgeproxy/relay.h"
#include "bridgeproxy/transport.h"

namespace bridgeproxy {

asio::awaitable<void> relaySwitchedProtocols(ProxyCtx& ctx, ResponseWriter& w, Response& response) {
  auto switched = co_await response.SwitchedConnection();
  if (switched.error) {
    ctx.Logf("error read response %v %v:", ctx.Req->URL.Host, *switched.error);
    co_await replyBadGateway(w, *switched.error + "\n");
    co_return;
  }
  auto [taken, hijackError] = w.Hijack();
  if (!taken) {
    ctx.Warnf("%s", *hijackError);
    // The stream has already left the response, so closing the response would not close it.
    switched.stream.close();
    co_return;
  }
  // The head as the target sent it (less the transfer coding), then what
  // the target already sent in the new protocol.
  std::string head = "HTTP/1.1 101 Switching Protocols\r\n";
  for (const auto& field : response.Header) {
    head.append(field.name_string()).append(": ").append(field.value()).append("\r\n");
  }
  // These bytes were taken out of the connection's read buffer, so the relay will not read them
  // again; they must go out before it starts.
  head += "\r\n" + switched.early;
  auto [writeError, n] =
      co_await asio::async_write(taken->socket, asio::buffer(head), asio::as_tuple(asio::use_awaitable));
  if (writeError) {
    ctx.Logf("Copied %v bytes to client error=%v", std::int64_t{0}, common::Error(writeError.message()));
    error_code ignored;
    taken->socket.close(ignored);
    switched.stream.close();
    co_return;
  }
  ctx.Logf("Copied %v bytes to client error=%v", std::int64_t{0}, common::Error());
  ProxyCtx relayCtx{nullptr, common::NoError, ctx.Session, ctx.proxy};
  auto executor = co_await asio::this_coro::executor;
  // Runs on after this call returns, hence the moved streams and separate context.
  asio::co_spawn(executor, relay(relayCtx, std::move(taken->socket), std::move(switched.stream), std::move(taken->buffered)),
                 asio::detached);
}

}  // namespace bridgeproxy
