#pragma once

// A tunnel through the outgoing proxy made by libcurl, so that the node
// tunnels speak every proxy kind and authentication scheme the service
// calls speak, with the same code: CONNECT through an http or https proxy
// answered with the strongest scheme offered (a connection-based one keeps
// its rounds on the connection that then carries the tunnel), or a SOCKS5
// connect. Blocking: run it on a thread of its own.

#include <curl/curl.h>

#include <chrono>
#include <string>

#include "common/error.h"
#include "proxydetect/curl_proxy.h"
#include "proxydetect/socket_pair.h"

namespace proxydetect {

struct ProxyTunnel {
  // The connection that carries the tunnel, the caller's to close; for an
  // https proxy the near end of a loopback pair whose far end a thread of
  // its own relays through the TLS to the proxy.
  curl_socket_t socket = CURL_SOCKET_BAD;
  bool ipv6 = false;
  // In the words of the node tunnels' log: "http_tunnel: failed dialing to
  // proxy: ...", "http_tunnel: failed proxying 407: the outgoing proxy ...".
  common::Error error;
};

// A tunnel to target ("host:port") within limit.
ProxyTunnel openProxyTunnel(const CurlProxy& proxy, const std::string& target, std::chrono::milliseconds limit);

}  // namespace proxydetect
