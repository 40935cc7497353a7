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
asio::awaitable<void> httpError(ClientStream& client, ProxyCtx& ctx) {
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

// Judged before the connection is taken over, so that a refusal is an
// answer like any other and the connection serves the next request.
// Dialled directly, the lookup made here is the dial's: only addresses
// that passed are tried. Through an upstream proxy only the name is judged.
asio::awaitable<Admission> admitConnect(const ProxyHttpServer& server, const net::HostPort& named) {
  Admission admission;
  if (server.ConnectDial) {
    admission.refusedBy = admitName(server.access, named.Host, named.Port);
  } else {
    admission = co_await admit(server.access, named.Host, named.Port);
  }
  co_return admission;
}

// Straight to the addresses the rules passed.
asio::awaitable<DialResult> dialAdmitted(const Admission& admission, const std::string& host) {
  DialResult target;
  if (admission.error) {
    target.error = admission.error;
    co_return target;
  }
  auto [error, socket] = co_await Transport::connectTcp(admission.endpoints, host);
  target.error = error;
  if (!error) target.stream = AnyStream::tcpStream(std::move(socket));
  co_return target;
}

// The 200 and then the relay, on its own coroutine: the request is done.
asio::awaitable<void> relayEstablished(ProxyCtx& ctx, const std::string& host, ClientStream client, DialResult target,
                                       std::string buffered) {
  ctx.Logf("Accepting CONNECT to %s", host);
  ::status::ProxyReplies().CountConnect(true);
  // Bytes the upstream proxy sent after its own 200 follow ours at once.
  std::string established = "HTTP/1.0 200 OK\r\n\r\n" + target.early;
  co_await asio::async_write(client, asio::buffer(established), useTuple);  // a failure ends the relay's first step

  ProxyCtx relayCtx{nullptr, common::NoError, ctx.Session, ctx.proxy};
  auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor, relay(relayCtx, std::move(client), std::move(target.stream), std::move(buffered)),
                 asio::detached);
}

}  // namespace

asio::awaitable<DialResult> ProxyHttpServer::connectDial(ProxyCtx&, const std::string& network,
                                                         const std::string& address) {
  if (ConnectDial) co_return co_await (*ConnectDial)(network, address);
  co_return co_await dial(network, address);
}

// A target that is this proxy fails like an unreachable one. Through an
// upstream proxy the connection back here would be the upstream's, so only
// what the request names can be checked, before dialling; dialled
// directly, where the connection arrived is checked, after the dial's own
// lookup, so names that lead here are caught too.
asio::awaitable<DialResult> ProxyHttpServer::dialConnectTarget(ProxyCtx& ctx, const std::string& host, bool readable,
                                                               const Admission& admission) {
  DialResult target;
  if (ConnectDial && namesEndpointOf(ownEndpoints, host)) {
    target.error = "dial tcp " + host + ": the target is this proxy";
    co_return target;
  }
  if (ConnectDial || !readable) {
    target = co_await connectDial(ctx, "tcp", host);
  } else {
    target = co_await dialAdmitted(admission, host);
  }
  if (!target.error && !ConnectDial && ownEndpoints.reachedBy(target.stream.socket())) {
    target.stream.close();
    target.error = "dial tcp " + host + ": the target is this proxy";
  }
  co_return target;
}

asio::awaitable<void> ProxyHttpServer::handleHttps(ResponseWriter& w, Request& r) {
  ProxyCtx ctx{&r, common::NoError, sess.fetch_add(1) + 1, this};
  std::string host = r.URL.Host;
  if (!hasPort(host)) host += ":80";

  Admission admission;
  net::HostPort named;
  const bool readable = !net::parseHostPort(host, named);
  if (readable) admission = co_await admitConnect(*this, named);
  if (admission.refusedBy) {
    co_await replyRefused(ctx, w, host, *admission.refusedBy);
    co_return;
  }

  auto [taken, hijackError] = w.Hijack();
  if (!taken) {
    // Only this connection is dropped; the server logs nothing else.
    ctx.Warnf("%s", *hijackError);
    co_return;
  }
  ClientStream client = std::move(taken->socket);
  ctx.Logf("Running %d CONNECT handlers", 0);

  DialResult target = co_await dialConnectTarget(ctx, host, readable, admission);
  if (target.error) {
    co_await httpError(client, ctx);
    co_return;
  }
  co_await relayEstablished(ctx, host, std::move(client), std::move(target), std::move(taken->buffered));
}

}  // namespace bridgeproxy
