#pragma once

// What devices may reach through the proxy: the user's allow and deny
// lists, and what stays closed unless the user names it exactly (the cloud
// instance metadata endpoints, this client's own listeners). A target is
// judged by the name the device wrote, then by every address that name
// resolves to; the connection may go only to the addresses that passed.

#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "asio/host_patterns.h"
#include "bridgeproxy/own_endpoints.h"
#include "common/error.h"

namespace bridgeproxy {

// The address a target names in any spelling the system's resolver reads
// as one ("::ffff:10.0.0.1", "10.1", "0xa000001", a trailing dot); none
// for a name.
std::optional<boost::asio::ip::address> addressLiteral(std::string_view host);

// Which rule refused a target, as the log names it.
using RefusedBy = std::optional<std::string>;

class AccessRules {
 public:
  // Comma-separated lists as --allow-hosts and --deny-hosts take them; an
  // empty allow list allows what nothing else refuses. The error names the
  // list and its first entry that does not read.
  common::Error read(std::string_view allow, std::string_view deny);

  // A listener of this client that devices must not reach unless an allow
  // entry names its address exactly.
  void refuseListener(const boost::asio::ip::tcp::endpoint& listening);

  // The target's name as written (without brackets; any case, a trailing
  // dot ignored). An address literal is judged in full here. allowedByName
  // tells whether the allow list already holds for the name, so that its
  // addresses need not be on it.
  RefusedBy refusesName(std::string_view host, std::uint16_t port, bool& allowedByName) const;
  // One address the name resolved to.
  RefusedBy refusesAddress(const boost::asio::ip::address& address, std::uint16_t port, bool allowedByName) const;

 private:
  bool namedExactly(std::string_view host, std::uint16_t port) const;

  net::HostPatterns allow_;
  net::HostPatterns deny_;
  OwnEndpoints listeners_;
};

}  // namespace bridgeproxy
