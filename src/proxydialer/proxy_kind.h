#pragma once

// How a tunnel is asked of a proxy over an open connection to it. Each kind
// of proxy (HTTP CONNECT today) is a ProxyKind; what carries the connection
// (TCP, TLS to the proxy) is the caller's Stream, and how to authenticate is
// the kind's Authenticator, so the three vary apart.

#include <boost/asio/awaitable.hpp>

#include <string>
#include <vector>

#include "proxydialer/authentication.h"
#include "proxydialer/stream.h"

namespace proxydialer {

// What the proxy answered to a tunnel request.
struct TunnelAnswer {
  enum class Step { None, Write, Read };
  error_code error;  // the request could not be written, or the answer not read
  Step failedStep = Step::None;
  unsigned status = 0;  // the answer's status code; 200: the tunnel is open
  std::string reason;
  std::vector<std::string> proxyAuthenticate;  // the answer's challenge fields, as sent
  std::vector<Challenge> challenges;           // and as read
  int authenticationRounds = 0;                // requests sent again to answer a challenge
  // A 407 whose connection closes, with the scheme's answer to it: the
  // Proxy-Authorization for the caller to send on a new connection.
  std::string againOnNewConnection;
  std::string early;  // with 200: bytes after the answer, the first of the tunnel
  std::string body;   // otherwise: the refusal's body, as far as read and kept

  bool established() const { return !error && status == 200; }
  std::string statusText() const;  // "407 Proxy Authentication Required"
};

class ProxyKind {
 public:
  virtual ~ProxyKind() = default;
  // Asks for a tunnel to target ("host:port") over the connection to the
  // proxy. On an error or a refusal the caller closes the connection.
  virtual asio::awaitable<TunnelAnswer> open(Stream& proxy, const std::string& target) = 0;
};

}  // namespace proxydialer
