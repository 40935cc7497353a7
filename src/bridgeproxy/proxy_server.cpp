#include "bridgeproxy/proxy_server.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <memory>

#include "bridgeproxy/admission.h"
#include "bridgeproxy/forward.h"
#include "bridgeproxy/http_server.h"
#include "bridgeproxy/message_body.h"
#include "bridgeproxy/switched_protocols.h"
#include "bridgeproxy/transport.h"
#include "bridgeproxy/upstream.h"
#include "kelvologging/outside_text.h"

namespace bridgeproxy {

namespace {

constexpr std::string_view kNonproxyText = "This is a proxy server. Does not respond to non-proxy requests.\n";

}  // namespace

void removeProxyHeaders(ProxyCtx& ctx, Request& r) {
  // The outgoing request line always comes from the URL (RequestURI), so
  // there is no raw target to clear here.
  ctx.Logf("Sending request %v %v", r.Method, kelvologging::withoutCredentials(r.URL.String()));
  for (auto field : {http::field::accept_encoding, http::field::proxy_connection, http::field::proxy_authenticate,
                     http::field::proxy_authorization, http::field::connection}) {
    r.Header->erase(field);
  }
  // An Upgrade field counts only beside the Connection option that names
  // it: without it the target would answer as to a plain request (a
  // WebSocket server with 426).
  if (r.Header->find(http::field::upgrade) != r.Header->end()) r.Header->set(http::field::connection, "upgrade");
}

// Replaces everything in dst, so fields set there earlier are lost; src must be a different
// object, since dst is emptied first.
void copyHeaders(http::fields& dst, const http::fields& src) {
  for (auto it = dst.begin(); it != dst.end();) it = dst.erase(it);
  // insert keeps repeated fields such as Set-Cookie as separate entries, where set would leave
  // only the last.
  for (const auto& field : src) dst.insert(field.name_string(), field.value());
}

namespace {

// body is a reference used across suspension, so the caller must keep it alive until the co_await
// completes.
asio::awaitable<void> replyText(ResponseWriter& w, unsigned status, const std::string& body) {
  w.Header().set(http::field::content_type, "text/plain; charset=utf-8");
  w.Header().set("X-Content-Type-Options", "nosniff");
  w.Header().set(http::field::content_length, std::to_string(body.size()));
  w.WriteHeader(status);
  co_await w.Write(asio::buffer(body));
}

}  // namespace

asio::awaitable<void> replyInternalError(ResponseWriter& w, const std::string& body) {
  co_await replyText(w, 500, body);
}

asio::awaitable<void> replyBadGateway(ResponseWriter& w, const std::string& body) {
  co_await replyText(w, 502, body);
}

asio::awaitable<void> defaultNonproxyHandler(ResponseWriter& w, Request&) {
  co_await replyInternalError(w, std::string(kNonproxyText));
}

std::unique_ptr<ProxyHttpServer> NewProxyHttpServer() {
  auto server = std::make_unique<ProxyHttpServer>();
  server->NonproxyHandler = defaultNonproxyHandler;
  server->Tr = std::make_shared<Transport>(ProxyEnvironment::fromProcess());
  server->Tr->refuseConnectionsTo(server->ownEndpoints);
  server->Tr->checkAccessBy(server->access);
  server->ConnectDial = dialerFromEnv(*server);
  return server;
}

asio::awaitable<std::unique_ptr<Response>> ProxyCtx::RoundTrip(Request& request) {
  auto result = co_await proxy->Tr->RoundTrip(request);
  if (result.error) Error = result.error;
  Refused = std::move(result.refusedBy);
  co_return std::move(result.response);
}

namespace {

// The exchange with the target, or none: when it failed (ctx.Error says
// why) or the client left first (it is then dropped).
asio::awaitable<std::unique_ptr<Response>> exchange(ProxyCtx& ctx, ResponseWriter& w, Request& r) {
  if (r.HasBody()) co_return co_await ctx.RoundTrip(r);
  // A client that leaves before the target answers takes its request
  // along: the exchange is cancelled, so a target that never answers
  // holds no connection for a client long gone.
  using namespace asio::experimental::awaitable_operators;
  auto outcome = co_await (ctx.RoundTrip(r) || r.Departure());
  if (outcome.index() == 1) {
    ctx.Logf("Client left before the response from %v", r.URL.Host);
    w.Drop();
    co_return nullptr;
  }
  co_return std::move(std::get<0>(outcome));
}

// The target's answer to the client, its body streamed through the relay's
// buffer: never held whole.
asio::awaitable<void> copyResponse(ProxyCtx& ctx, ResponseWriter& w, Response& response) {
  copyHeaders(w.Header(), response.Header);
  w.WriteHeader(response.StatusCode);
  AnswerBody source{response};
  AnswerToDevice device{w, response};
  const net::RelayEnd end = co_await net::copy(source, device);
  common::Error copyError;
  if (end.write) {
    copyError = end.write.message();
  } else if (!source.complete) {
    copyError = end.read.message();
    co_await w.Abort();
  }
  const auto copied = static_cast<std::int64_t>(end.bytes);
  if (auto closeError = co_await response.Close()) ctx.Warnf("Can't close response body %v", *closeError);
  ctx.Logf("Copied %v bytes to client error=%v", copied, copyError);
}

// A plain request on to its target, and its answer back.
asio::awaitable<void> forward(ProxyCtx& ctx, ResponseWriter& w, Request& r) {
  std::unique_ptr<Response> response = co_await exchange(ctx, w, r);
  if (!response && ctx.Refused) {
    net::HostPort target;
    // Named first: g++ 12 frees a conditional's temporary twice across co_await.
    const std::string refused = targetHostPort(r.URL, target) ? target.String() : r.URL.Host;
    co_await replyRefused(ctx, w, refused, *ctx.Refused);
    co_return;
  }
  if (!response) {
    if (!ctx.Error) co_return;  // the client left
    // Whatever failed on the way to the target, the proxy itself is fine:
    // a gateway's failure, as for a CONNECT that cannot be dialled.
    ctx.Logf("error read response %v %v:", r.URL.Host, *ctx.Error);
    co_await replyBadGateway(w, *ctx.Error + "\n");
    co_return;
  }
  ctx.Logf("Received response %v", response->Status);
  ctx.Logf("Copying response to client %v [%d]", response->Status, response->StatusCode);
  if (response->StatusCode == 101) {
    co_await relaySwitchedProtocols(ctx, w, *response);
    co_return;
  }
  co_await copyResponse(ctx, w, *response);
}

}  // namespace

asio::awaitable<void> ProxyHttpServer::ServeHTTP(ResponseWriter& w, Request& r) {
  if (r.Method == "CONNECT") {
    co_await handleHttps(w, r);
    co_return;
  }
  ProxyCtx ctx{&r, common::NoError, sess.fetch_add(1) + 1, this};
  ctx.Logf("Got request %v %v %v %v", r.URL.Path, r.Host, r.Method, kelvologging::withoutCredentials(r.URL.String()));
  if (r.URL.Scheme.empty()) {
    co_await NonproxyHandler(w, r);
    co_return;
  }
  net::HostPort target;
  if (targetHostPort(r.URL, target) && ownEndpoints.namedBy(target)) {
    // Sent on, the request would only come back to this proxy.
    co_await replyBadGateway(w, "dial tcp " + target.String() + ": the target is this proxy\n");
    co_return;
  }
  removeProxyHeaders(ctx, r);
  co_await forward(ctx, w, r);
}

}  // namespace bridgeproxy
