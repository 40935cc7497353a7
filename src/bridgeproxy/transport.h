#pragma once

// The forwarding client: sends a plain request to its target, directly or
// through the upstream proxy the environment names, and gives back the
// response with its body still to be read. Connections to targets are kept
// open and reused per target, on the event loop that made them
// (TargetPool); nothing here has a time-out but an idle connection's.

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bridgeproxy/access_rules.h"
#include "bridgeproxy/any_stream.h"
#include "bridgeproxy/gzip_decoder.h"
#include "bridgeproxy/http_server.h"
#include "bridgeproxy/own_endpoints.h"
#include "bridgeproxy/proxy_environment.h"
#include "bridgeproxy/target_pool.h"
#include "bridgeproxy/upload.h"
#include "common/error.h"

namespace bridgeproxy {

class Transport;

class Response {
 public:
  unsigned StatusCode = 0;
  std::string Status;  // code and the target's reason, such as "200 OK"
  // The target's header, less the transfer coding, and for a decoded gzip
  // body less Content-Encoding and Content-Length.
  http::fields Header;

  // The next piece of the (decoded) body; 0 bytes with no error at its end.
  asio::awaitable<ReadResult> Read(asio::mutable_buffer buffer);
  // Lets go of the body, and ends the sending of a request body the target
  // answered before reading it all. The connection goes back to the pool
  // only when the request went out whole before the answer came, the body
  // was read to its end and the target keeps the connection open. Every
  // response must be closed (or switched) before the request goes away.
  asio::awaitable<common::Error> Close();
  // Whether the body has been read to its end.
  bool Done() const;

  // After a 101 answer: the connection, now speaking the protocol the
  // target switched to, and the bytes of that protocol already read. The
  // request body goes out whole first; an error when it could not.
  struct Switched {
    common::Error error;
    AnyStream stream;
    std::string early;
  };
  asio::awaitable<Switched> SwitchedConnection();

  ~Response();

 private:
  friend class Transport;
  // Status and header from the answer's head; a gzip body is decoded when
  // the transport asked for gzip.
  void takeHead(bool requestedGzip);
  asio::awaitable<ReadResult> readRaw(asio::mutable_buffer buffer);

  Transport* transport_ = nullptr;
  std::unique_ptr<TargetConnection> connection_;
  std::shared_ptr<Upload> upload_;  // the request body still going out, if any
  bool answeredEarly_ = false;       // the answer came before the whole request body went out
  std::optional<http::response_parser<http::buffer_body>> parser_;
  std::unique_ptr<GzipDecoder> gzip_;
  std::vector<char> compressed_;
  std::string_view pending_;
  bool failed_ = false;
};

struct RoundTripResult {
  std::unique_ptr<Response> response;
  common::Error error;
  bool targetIsProxy = false;  // the direct connection arrived back at the proxy
  RefusedBy refusedBy{};       // the access rules refused the target: nothing was sent
};

class Transport {
 public:
  explicit Transport(ProxyEnvironment environment);

  // Direct connections that arrive at one of these endpoints are closed and
  // the request fails: the proxy would only be sending it to itself. The
  // endpoints must outlive the transport's use.
  void refuseConnectionsTo(const OwnEndpoints& endpoints) { ownEndpoints_ = &endpoints; }
  // Every target is judged by these rules first: by name, and dialled
  // directly, by each address it resolves to. They must outlive the
  // transport's use.
  void checkAccessBy(const AccessRules& rules) { access_ = &rules; }
  // How long a kept-open connection may wait for its next request.
  void keepIdleFor(std::chrono::steady_clock::duration idleTime) { idleTime_ = idleTime; }

  asio::awaitable<RoundTripResult> RoundTrip(Request& request);

  // A direct TCP connection; IP literals skip the resolver.
  static asio::awaitable<std::pair<common::Error, tcp::socket>> dialTcp(const std::string& host, const std::string& port);
  // A direct TCP connection to the first of endpoints that answers; where
  // ("host:port") names the target in the error.
  static asio::awaitable<std::pair<common::Error, tcp::socket>> connectTcp(const std::vector<tcp::endpoint>& endpoints,
                                                                            const std::string& where);

 private:
  friend class Response;
  struct Route;
  struct Outgoing;
  struct Attempt;

  // The steps of a round trip: where the request goes, what goes out, and
  // one try on one connection (the caller decides whether to try again).
  common::Error routeFor(const RequestURL& url, Route& route) const;
  static Outgoing outgoing(Request& request, const Route& route);
  asio::awaitable<Attempt> attempt(const Route& route, Outgoing& out);
  // Notes in tried when a direct connection arrived at the proxy itself,
  // or the rules refused every address of the target.
  asio::awaitable<std::pair<common::Error, std::unique_ptr<TargetConnection>>> dial(const Route& route, Attempt& tried);
  // Its steps: straight to the target, only to the addresses the access
  // rules passed; or to the route's proxy, and through it for https.
  asio::awaitable<std::pair<common::Error, tcp::socket>> dialDirect(const Route& route, Attempt& tried);
  asio::awaitable<common::Error> dialProxy(const Route& route, AnyStream& stream);
  void putIdle(std::unique_ptr<TargetConnection> connection);

  ProxyEnvironment environment_;
  const OwnEndpoints* ownEndpoints_ = nullptr;
  const AccessRules* access_ = nullptr;
  // Keeps this transport's connections apart from another's on the same loop.
  std::string poolPrefix_;
  std::chrono::steady_clock::duration idleTime_ = TargetPool::kIdleTime;
};

// The value sent as User-Agent when the device's request has none, and in
// CONNECT requests to upstream proxies.
const std::string& defaultUserAgent();

}  // namespace bridgeproxy
