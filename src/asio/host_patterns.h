#pragma once

// Lists of hosts as no_proxy variables and the desktop's ignored hosts write
// them, read once and matched against many targets. An entry is "*" (every
// host), a name ("corp.example"), a domain (".corp.example" or
// "*.corp.example"), an IPv4 or IPv6 address ("10.1.2.3", "::1", "[::1]") or
// a CIDR block ("10.0.0.0/8", "fd00::/8", "[fd00::]/8"), each with an
// optional ":port" ("[::1]:8080", "10.0.0.0/8:443"; a bare IPv6 address
// takes none: its colons are its own). Pure code.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace net {

struct HostPattern {
  enum class Kind {
    Any,      // "*"
    Name,     // a host name: itself and its subdomains, as no_proxy lists mean it
    Domain,   // ".name" or "*.name": the same hosts; the form is kept for lists that tell them apart
    Network,  // an address (all its bits) or a CIDR block
  };
  Kind kind = Kind::Any;
  std::string text;  // the entry as written, blanks trimmed: what a log names
  std::string name;  // Name, Domain: lower case, without the leading "." or "*." and a trailing dot
  bool v4 = false;   // Network: IPv4 in the first 4 bytes of address
  std::array<unsigned char, 16> address{};
  unsigned prefix = 0;                // Network: the leading bits that count
  std::optional<std::uint16_t> port;  // the entry holds for this port only
};

// One entry, blanks around it dropped. Errors name the entry: "empty host
// pattern", "invalid port in host pattern e", "invalid CIDR prefix in host
// pattern e", "invalid host pattern e".
common::Error parseHostPattern(std::string_view entry, HostPattern& out);

class HostPatterns {
 public:
  HostPatterns() = default;
  // Entries that do not read are left out: one typo in a list the user keeps
  // for many programs must not void the rest of it.
  explicit HostPatterns(const std::vector<std::string>& entries);
  // A comma-separated list ("localhost, .corp.example,10.0.0.0/8").
  static HostPatterns parse(std::string_view list);

  // The first entry that holds for host (without brackets; any case, a
  // trailing dot ignored) at port; none when no entry does. An address
  // matches address and CIDR entries only, a name only name entries. An
  // entry with a port never holds when the port is not known.
  const HostPattern* find(std::string_view host, std::optional<std::uint16_t> port) const;
  bool matches(std::string_view host, std::optional<std::uint16_t> port) const { return find(host, port) != nullptr; }

  const std::vector<HostPattern>& entries() const { return entries_; }

 private:
  std::vector<HostPattern> entries_;
};

}  // namespace net
