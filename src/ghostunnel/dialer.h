#pragma once

// Dialers: how a tunnel reaches its node, directly over TCP or through the
// outgoing proxy, and the timed TLS dial over them.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <memory>
#include <string>

#include "common/error.h"
#include "proxydetect/curl_proxy.h"
#include "ghostunnel/tls_stream.h"
#include "ghostunnel/tlsconfig.h"

namespace ghostunnel {

using Socket = boost::asio::ip::tcp::socket;

inline constexpr std::chrono::seconds dialTimeout{10};
inline constexpr const char* timeoutErrorText = "tls: DialWithDialer timed out";

// Connects the given socket (not yet open) to network/address ("host:port").
class Dialer {
 public:
  virtual ~Dialer() = default;
  virtual boost::asio::awaitable<common::Error> Dial(Socket& socket, std::string network, std::string address) = 0;
};

// Plain TCP with a connect time-out.
class TcpDialer : public Dialer {
 public:
  explicit TcpDialer(std::chrono::steady_clock::duration timeout = dialTimeout) : timeout_(timeout) {}
  boost::asio::awaitable<common::Error> Dial(Socket& socket, std::string network, std::string address) override;

 private:
  std::chrono::steady_clock::duration timeout_;
};

// Through the outgoing proxy, whatever its kind (http, https, SOCKS5) and
// its authentication scheme: libcurl makes the connection on a thread of its
// own (proxydetect::openProxyTunnel), as it makes the service calls, and
// hands the socket over.
class ProxyTunnelDialer : public Dialer {
 public:
  ProxyTunnelDialer(proxydetect::CurlProxy proxy, std::chrono::steady_clock::duration timeout = dialTimeout)
      : proxy_(std::move(proxy)), timeout_(timeout) {}
  boost::asio::awaitable<common::Error> Dial(Socket& socket, std::string network, std::string address) override;

 private:
  proxydetect::CurlProxy proxy_;
  std::chrono::steady_clock::duration timeout_;
};

// A TLS connection to address through the dialer, its handshake done, with
// serverName verified and clientCertificate presented. One time-out covers
// connect, proxy exchange and handshake; on any failure the raw connection
// is closed and no stream is given.
struct TlsDialResult {
  std::unique_ptr<TlsStream> Stream;
  common::Error Err;
};
boost::asio::awaitable<TlsDialResult> dialWithDialer(Dialer& dialer, std::chrono::steady_clock::duration timeout, std::string network,
                                                     std::string address, ClientConfig config, std::string serverName,
                                                     std::shared_ptr<const TlsCertificate> clientCertificate);

}  // namespace ghostunnel
