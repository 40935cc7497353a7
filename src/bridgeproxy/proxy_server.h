#pragma once

// The bridging proxy: an HTTP forward proxy that forwards plain requests to
// their targets and tunnels CONNECT requests, at the user's end of every
// reverse tunnel.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "bridgeproxy/access_rules.h"
#include "bridgeproxy/own_endpoints.h"
#include "common/error.h"
#include "kelvologging/logger.h"

namespace net {
class Listener;
class FarEnd;
}

namespace bridgeproxy {

class ResponseWriter;
struct Request;
class Response;
class Transport;
class UpstreamDialer;
struct DialResult;
struct Admission;
class ProxyHttpServer;

using Handler = std::function<boost::asio::awaitable<void>(ResponseWriter&, Request&)>;

// One request being served: made when it arrives, dropped when answered.
struct ProxyCtx {
  Request* Req = nullptr;
  common::Error Error;       // the failure of the exchange with the target
  std::int64_t Session = 0;  // the request's number, from the server's counter
  ProxyHttpServer* proxy = nullptr;
  RefusedBy Refused{};  // the access rule that refused the target, when one did

  // One exchange through the server's forwarding client.
  boost::asio::awaitable<std::unique_ptr<Response>> RoundTrip(Request& request);

  // An informational line (only when Verbose) and a warning line.
  template <class... Args>
  void Logf(std::string_view format, const Args&... args);
  template <class... Args>
  void Warnf(std::string_view format, const Args&... args);

 private:
  template <class... Args>
  void printf(const std::string& format, const Args&... args);
};

class ProxyHttpServer {
 public:
  // Requests received so far, plain and CONNECT; the value after the
  // increase is the request's session number.
  std::atomic<std::int64_t> sess{0};
  bool Verbose = false;
  kelvologging::Logger* Logger = nullptr;  // none: nothing is logged at all
  Handler NonproxyHandler;                 // requests whose target has no scheme
  std::shared_ptr<Transport> Tr;           // the forwarding client
  std::shared_ptr<UpstreamDialer> ConnectDial;  // none: CONNECT targets are dialled directly
  // Where this proxy listens, added by the server that listens for it:
  // requests whose target is the proxy itself are refused.
  OwnEndpoints ownEndpoints;
  // What devices may reach; set before serving.
  AccessRules access;

  // The HTTP handler: called once per request, CONNECT included.
  boost::asio::awaitable<void> ServeHTTP(ResponseWriter& w, Request& r);

  // An upstream proxy dialer for CONNECT from a proxy URL; none when the
  // text does not parse or names a scheme other than http or https.
  std::shared_ptr<UpstreamDialer> NewConnectDialToProxy(const std::string& proxyURL);

 private:
  friend struct ProxyCtx;
  boost::asio::awaitable<void> handleHttps(ResponseWriter& w, Request& r);
  boost::asio::awaitable<DialResult> connectDial(ProxyCtx& ctx, const std::string& network, const std::string& address);
  // The CONNECT target, never this proxy; readable: host parsed, and a
  // direct dial uses only the addresses admission passed.
  boost::asio::awaitable<DialResult> dialConnectTarget(ProxyCtx& ctx, const std::string& host, bool readable,
                                                       const Admission& admission);
};

// A server with the defaults: no logging, the default non-proxy reply, the
// forwarding client, and ConnectDial from the environment.
std::unique_ptr<ProxyHttpServer> NewProxyHttpServer();

// Hands the server a stream made in this process, served as if accepted on
// its port; the server owns it from then on. Valid while it serves.
using Adopter = std::function<void(net::FarEnd stream)>;
// Told once the server listens, before it serves.
using Listening = std::function<void(Adopter)>;

// Serves the proxy on address ("127.0.0.1:port") with one thread per core.
// Blocks while serving; returns the error when the address cannot be bound
// or serving fails.
common::Error ListenAndServe(const std::string& address, ProxyHttpServer& handler, const Listening& listening = {});
// The same on a socket bound already.
common::Error ListenAndServe(net::Listener listener, ProxyHttpServer& handler, const Listening& listening = {});

template <class... Args>
void ProxyCtx::Logf(std::string_view format, const Args&... args) {
  if (proxy == nullptr || !proxy->Verbose) return;
  printf("INFO: " + std::string(format), args...);
}

template <class... Args>
void ProxyCtx::Warnf(std::string_view format, const Args&... args) {
  printf("WARN: " + std::string(format), args...);
}

template <class... Args>
void ProxyCtx::printf(const std::string& format, const Args&... args) {
  if (proxy == nullptr || proxy->Logger == nullptr) return;
  // The number repeats every 256 requests, as the tag is three digits.
  proxy->Logger->Infof("[%03d] " + format + "\n", Session & 0xff, args...);
}

}  // namespace bridgeproxy
