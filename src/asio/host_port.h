#pragma once

// A host and a port, as every address of the program is written: "host:port",
// "[v6]:port" for an IPv6 literal, or a bare host where a default port
// applies. Pure code: proxy targets, tunnel ends, listen addresses and proxy
// values all read and write their addresses here.

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace net {

struct HostPort {
  std::string Host;  // without brackets; an IPv6 literal may carry a zone ("fe80::1%eth0")
  std::uint16_t Port = 0;

  // "host:port", an IPv6 literal in brackets.
  std::string String() const;
  bool operator==(const HostPort&) const = default;
};

// Decimal digits within 0..65535; leading zeros are allowed. Errors:
// "missing port", "port \"x\" is not a number", "port N is out of range".
common::Error parsePort(std::string_view text, std::uint16_t& port);

// "host:port" or "[host]:port". The host may not be empty, holds no
// bracket, and outside brackets no colon. Errors name the address: "missing
// port in address a", "missing ']' in address a", "too many colons in
// address a", "unexpected '[' in address a", "invalid port in address a",
// "missing host in address a".
common::Error parseHostPort(std::string_view address, HostPort& out);

// As above, and a bare "host" or "[host]" takes defaultPort.
common::Error parseHostPort(std::string_view address, std::uint16_t defaultPort, HostPort& out);

// Whether an authority ("host", "host:port", "[v6]", "[v6]:port") names a
// port: it has a colon outside brackets, whatever follows it.
bool namesPort(std::string_view authority);

// The host as it stands before ":port": an IPv6 literal (any host holding a
// colon) in brackets, unless it already has them.
std::string bracketedHost(std::string_view host);

// bracketedHost(host) ":" port, for a port kept as text (the proxy record's
// ProxyPort is never tested to be a number).
std::string joinHostPort(std::string_view host, std::string_view port);

}  // namespace net
