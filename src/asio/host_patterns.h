#pragma once

// Lists of hosts as no_proxy variables and the desktop's ignored hosts write
// them, read once and matched against many targets. An entry is "*" (every
// host), a name ("corp.example"), a domain (".corp.example" or
// "*.corp.example"), an IPv4 or IPv6 address ("10.1.2.3", "::1", "[::1]") or
// a CIDR block ("10.0.0.0/8", "fd00::/8", "[fd00::]/8"), each with an
// optional ":port" or ":first-last" ("[::1]:8080", "10.0.0.0/8:443",
// "intranet:8000-8099"; a bare IPv6 address takes none: its colons are its
// own), or "<local>", the Windows bypass lists' word for every name without
// a dot. Pure code.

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
    Name,     // a host name
    Domain,   // ".name" or "*.name"
    Network,  // an address (all its bits) or a CIDR block
    Local,    // "<local>": a name without a dot ("intranet"), never an address
  };
  // How the two kinds of name hold. no_proxy lists mean both forms for the
  // name and every name below it; access lists keep them apart, so that a
  // name allows no more than it says.
  enum class Names {
    WithSubdomains,  // Name and Domain: the name itself and below it
    AsWritten,       // Name: the name itself; Domain: only below it; an IPv4-mapped block as IPv4
  };
  Kind kind = Kind::Any;
  std::string text;  // the entry as written, blanks trimmed: what a log names
  std::string name;  // Name, Domain: lower case, without the leading "." or "*." and a trailing dot
  bool v4 = false;   // Network: IPv4 in the first 4 bytes of address
  std::array<unsigned char, 16> address{};
  unsigned prefix = 0;  // Network: the leading bits that count
  bool matchesName = true;        // Name, Domain: holds for the name itself
  bool matchesSubdomains = true;  // Name, Domain: holds for names below it
  struct Ports {
    std::uint16_t first = 0;
    std::uint16_t last = 0;
    bool operator==(const Ports&) const = default;
  };
  std::optional<Ports> ports;  // the entry holds for these ports only

  // Whether the entry names exactly this one address or name (all bits of
  // an address; a name itself), at any or this port: the only entries that
  // may open what is closed unless named.
  bool namesExactly(std::string_view host, std::uint16_t port) const;
};

// One entry, blanks around it dropped. Errors name the entry: "empty host
// pattern", "invalid port in host pattern e", "invalid CIDR prefix in host
// pattern e", "invalid host pattern e".
common::Error parseHostPattern(std::string_view entry, HostPattern& out,
                               HostPattern::Names names = HostPattern::Names::WithSubdomains);

class HostPatterns {
 public:
  HostPatterns() = default;
  // Entries that do not read are left out: one typo in a list the user keeps
  // for many programs must not void the rest of it.
  explicit HostPatterns(const std::vector<std::string>& entries);
  // A comma-separated list ("localhost, .corp.example,10.0.0.0/8").
  static HostPatterns parse(std::string_view list);
  // A comma-separated list that must read whole, as a user gives it for
  // one purpose: the first entry that does not read is the error. Empty
  // entries ("a,,b", a final comma) are skipped.
  static common::Error parseStrict(std::string_view list, HostPattern::Names names, HostPatterns& out);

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
