// CONNECT: the client's connection is taken over, the target dialled and
// bytes relayed both ways untouched.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <memory>

#include "asio/host_port.h"
#include "bridgeproxy/admission.h"
#include "bridgeproxy/http_server.h"
#include "bridgeproxy/proxy_server.h"
#include "bridgeproxy/relay.h"
#include "bridgeproxy/transport.h"
#include "bridgeproxy/upstream.h"
#include "status/session_counters.h"

namespace bridgeproxy {

namespace {

constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);

// The failure reply: a bare status line and an empty header block, then the
// connection closes.
asio::awaitable<void> httpError(tcp::socket& client, ProxyCtx& ctx) {
  ::status::ProxyReplies().CountConnect(false);
  static constexpr std::string_view kBadGateway = "HTTP/1.1 502 Bad Gateway\r\n\r\n";
  auto [writeError, n] = co_await asio::async_write(client, asio::buffer(kBadGateway), useTuple);
  if (writeError) ctx.Warnf("Error responding to client: %s", writeError);
  error_code closeError;
  client.close(closeError);
  if (closeError) ctx.Warnf("Error closing client connection: %s", closeError);
}

bool namesEndpointOf(const OwnEndpoints& endpoints, const std::string& address) {
  net::HostPort target;
  return !net::parseHostPort(address, target) && endpoints.namedBy(target);
}

}  // namespace

asio::awaitable<DialResult> ProxyHttpServer::connectDial(ProxyCtx&, const std::string& network,
                                                         const std::string& address) {
  if (ConnectDial) co_return co_await (*ConnectDial)(network, address);
  co_return co_await dial(network, address);
}

asio::awaitable<void> ProxyHttpServer::handleHttps(ResponseWriter& w, Request& r) {
  ProxyCtx ctx{&r, common::NoError, sess.fetch_add(1) + 1, this};
  std::string host = r.URL.Host;
  if (!hasPort(host)) host += ":80";

  // Judged before the connection is taken over, so that a refusal is an
  // answer like any other and the connection serves the next request.
  // Dialled directly, the lookup made here is the dial's: only addresses
  // that passed are tried.
  Admission admission;
  net::HostPort named;
  const bool readable = !net::parseHostPort(host, named);
  if (readable && ConnectDial) {
    admission.refusedBy = admitName(access, named.Host, named.Port);
  } else if (readable) {
    admission = co_await admit(access, named.Host, named.Port);
  }
  if (admission.refusedBy) {
    co_await replyRefused(ctx, w, host, *admission.refusedBy);
    co_return;
  }

  std::string hijackError;
  auto taken = w.Hijack(hijackError);
  if (!taken) {
    // Only this connection is dropped; the server logs nothing else.
    ctx.Warnf("%s", hijackError);
    co_return;
  }
  tcp::socket client = std::move(taken->socket);
  ctx.Logf("Running %d CONNECT handlers", 0);

  // A target that is this proxy gets the failure reply. Through an
  // upstream proxy the connection back here would be the upstream's, so
  // only what the request names can be checked, before dialling; dialled
  // directly, where the connection arrived is checked, after the dial's own
  // lookup, so names that lead here are caught too.
  if (ConnectDial && namesEndpointOf(ownEndpoints, host)) {
    co_await httpError(client, ctx);
    co_return;
  }
  DialResult target;
  if (ConnectDial || !readable) {
    target = co_await connectDial(ctx, "tcp", host);
  } else if (admission.error) {
    target.error = admission.error;
  } else {
    auto [error, socket] = co_await Transport::connectTcp(admission.endpoints, host);
    target.error = error;
    if (!error) target.stream = AnyStream::tcpStream(std::move(socket));
  }
  if (!target.error && !ConnectDial && ownEndpoints.reachedBy(target.stream.socket())) {
    target.stream.close();
    target.error = "dial tcp " + host + ": the target is this proxy";
  }
  if (target.error) {
    co_await httpError(client, ctx);
    co_return;
  }
  ctx.Logf("Accepting CONNECT to %s", host);
  ::status::ProxyReplies().CountConnect(true);
  // Bytes the upstream proxy sent after its own 200 follow ours at once.
  std::string established = "HTTP/1.0 200 OK\r\n\r\n" + target.early;
  co_await asio::async_write(client, asio::buffer(established), useTuple);  // a failure ends the relay's first step

  ProxyCtx relayCtx{nullptr, common::NoError, ctx.Session, this};
  auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor, relay(relayCtx, std::move(client), std::move(target.stream), std::move(taken->buffered)),
                 asio::detached);
}

}  // namespace bridgeproxy
