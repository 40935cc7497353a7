/*
 * Splits the user's text into host and port, then checks each part. Brackets are handled first
 * because an IPv6 address has colons of its own; text without a colon is taken as a port alone.
 * Host names are refused, as no lookup is done.
 */
#include "status/listen_address.h"

#include <boost/asio/ip/address.hpp>

namespace status {

namespace {

common::Error parsePort(std::string_view text, unsigned short& port) {
  if (text.empty()) return common::Error("missing port");
  unsigned long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return common::Error("port \"" + std::string(text) + "\" is not a number");
    value = value * 10 + static_cast<unsigned long>(c - '0');
    // Checked at each digit, so a long number cannot overflow: "65536" reaches 6553 * 10 + 6 and
    // is refused.
    if (value > 65535) return common::Error("port " + std::string(text) + " is out of range");
  }
  // Port 0 would pick one nobody could know to ask.
  if (value == 0) return common::Error("port 0 is out of range");
  port = static_cast<unsigned short>(value);
  return common::NoError;
}

}  // namespace

std::pair<ListenAddress, common::Error> parseListenAddress(std::string_view text) {
  ListenAddress address;
  std::string_view host;
  std::string_view port = text;
  if (text.starts_with('[')) {
    const std::size_t close = text.find(']');
    // For "[::1]:80" the bracket closes at 4, so the host is the 3 characters from 1 and the port
    // starts at 6.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return {address, common::Error("expected [ipv6]:port")};
    }
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    if (host.empty()) return {address, common::Error("\"[]\" names no address")};
  } else if (const std::size_t colon = text.rfind(':'); colon != std::string_view::npos) {
    // Two different colons, as in "::1:80", leave it unclear where the address ends.
    if (text.find(':') != colon) return {address, common::Error("an IPv6 address needs brackets: [ipv6]:port")};
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  if (auto error = parsePort(port, address.Port)) return {address, error};
  if (host.empty()) {
    address.Host = defaultStatusHost;
    return {address, common::NoError};
  }
  boost::system::error_code ec;
  const auto ip = boost::asio::ip::make_address(std::string(host), ec);
  if (ec) return {address, common::Error("\"" + std::string(host) + "\" is not an IP address")};
  // Stores the parsed address written back as text, not the user's spelling.
  address.Host = ip.to_string();
  return {address, common::NoError};
}

}  // namespace status
