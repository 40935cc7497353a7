#pragma once

// The one reader of proxy URLs: the proxy variables of the environment
// (HTTPS_PROXY and its kin), read for the client's own traffic and for the
// devices' requests alike, and the upstream proxy of CONNECT.

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace net {

struct ProxyURL {
  std::string scheme;  // "http" or "https"; for the client's own traffic also "socks5", "socks5h"
  std::string host;    // without brackets
  std::uint16_t port = 0;  // completed from the scheme: 80, 443 or 1080
  std::string user;      // percent-decoded
  std::string password;  // percent-decoded
  bool hasUser = false;  // the URL has user information, even an empty one

  std::string hostPort() const;            // "host:port", IPv6 in brackets
  std::string basicAuthorization() const;  // "Basic ..." when hasUser, else empty
};

// A proxy URL as RFC 3986 reads it ("http://user:pw@proxy:3128/", also
// "//proxy:3128"): a missing scheme is http; schemes other than http and
// https, a missing host and a port beyond 65535 are errors. A path is
// ignored.
common::Error parseProxyURL(std::string_view text, ProxyURL& out);

// A proxy variable's value as the client reads it for its own traffic: a
// URL when it holds "://", else the host and port of an http proxy
// ("proxy:3128"). Besides http and https it takes socks5 and socks5h (names
// resolved by the proxy), which the client speaks itself. Blanks around it
// are dropped.
common::Error parseProxyVariable(std::string_view value, ProxyURL& out);

// A proxy variable's value as the forwarding client of the bridging proxy
// reads it: a URL whose scheme begins with "http", else the value read again
// after "http://". So "socks5://s:1080" reads as an http proxy on the host
// "socks5", as devices' clients expect of this rule. Blanks around it are
// dropped.
common::Error parseProxyValue(std::string_view value, ProxyURL& out);

// A proxy variable of the environment by its upper-case name: its value,
// else, when that is unset or empty, the value of the lower-case name. One
// rule for every reader; the name is the one the value came from.
struct ProxyVariable {
  std::string name;
  std::string value;  // empty when neither is set
};
ProxyVariable proxyVariable(std::string_view upperName);

}  // namespace net
