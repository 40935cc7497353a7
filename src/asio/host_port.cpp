#include "asio/host_port.h"

namespace net {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

std::string inAddress(std::string_view what, std::string_view address) {
  return std::string(what) + " in address " + std::string(address);
}

}  // namespace

std::string HostPort::String() const { return joinHostPort(Host, std::to_string(Port)); }

common::Error parsePort(std::string_view text, std::uint16_t& port) {
  if (text.empty()) return "missing port";
  unsigned value = 0;
  bool tooLarge = false;
  for (char c : text) {
    if (!isDigit(c)) return "port \"" + std::string(text) + "\" is not a number";
    // Saturates instead of overflowing: thousands of digits are still just out of range.
    value = tooLarge ? value : value * 10 + static_cast<unsigned>(c - '0');
    tooLarge = tooLarge || value > 65535;
  }
  if (tooLarge) return "port " + std::string(text) + " is out of range";
  port = static_cast<std::uint16_t>(value);
  return common::NoError;
}

common::Error parseHostPort(std::string_view address, HostPort& out) {
  std::string_view host;
  std::string_view port;
  if (address.starts_with('[')) {
    auto close = address.find(']');
    if (close == std::string_view::npos) return inAddress("missing ']'", address);
    if (close + 1 >= address.size() || address[close + 1] != ':') {
      return inAddress("missing port", address);
    }
    host = address.substr(1, close - 1);
    port = address.substr(close + 2);
  } else {
    auto colon = address.rfind(':');
    if (colon == std::string_view::npos) return inAddress("missing port", address);
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) return inAddress("too many colons", address);
  }
  // A bracket anywhere else could not be written back as the same address.
  if (auto bracket = host.find_first_of("[]"); bracket != std::string_view::npos) {
    return inAddress(std::string("unexpected '") + host[bracket] + "'", address);
  }
  std::uint16_t number = 0;
  if (parsePort(port, number)) return inAddress("invalid port", address);
  if (host.empty()) return inAddress("missing host", address);
  out = HostPort{std::string(host), number};
  return common::NoError;
}

common::Error parseHostPort(std::string_view address, std::uint16_t defaultPort, HostPort& out) {
  if (namesPort(address)) return parseHostPort(address, out);
  std::string_view host = address;
  if (host.starts_with('[')) {
    if (!host.ends_with(']')) return inAddress("missing ']'", address);
    host = host.substr(1, host.size() - 2);
  }
  if (auto bracket = host.find_first_of("[]"); bracket != std::string_view::npos) {
    return inAddress(std::string("unexpected '") + host[bracket] + "'", address);
  }
  if (host.empty()) return inAddress("missing host", address);
  out = HostPort{std::string(host), defaultPort};
  return common::NoError;
}

bool namesPort(std::string_view authority) {
  auto colon = authority.rfind(':');
  if (colon == std::string_view::npos) return false;
  auto close = authority.rfind(']');
  return close == std::string_view::npos || colon > close;
}

std::string bracketedHost(std::string_view host) {
  if (host.find(':') == std::string_view::npos || host.starts_with('[')) return std::string(host);
  return "[" + std::string(host) + "]";
}

std::string joinHostPort(std::string_view host, std::string_view port) {
  return bracketedHost(host) + ":" + std::string(port);
}

}  // namespace net
