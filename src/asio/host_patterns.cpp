#include "asio/host_patterns.h"

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <charconv>

#include "asio/host_port.h"

namespace net {

namespace {

constexpr std::string_view blanks = " \t\r\n\f\v";

std::string_view trimmed(std::string_view text) {
  auto begin = text.find_first_not_of(blanks);
  if (begin == std::string_view::npos) return {};
  return text.substr(begin, text.find_last_not_of(blanks) - begin + 1);
}

std::string lowered(std::string_view text) {
  std::string result(text);
  std::transform(result.begin(), result.end(), result.begin(),
                 [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return result;
}

std::string withoutTrailingDot(std::string name) {
  if (name.ends_with('.')) name.pop_back();
  return name;
}

common::Error invalid(std::string_view what, std::string_view entry) {
  return "invalid " + std::string(what) + " in host pattern " + std::string(entry);
}

common::Error invalid(std::string_view entry) { return "invalid host pattern " + std::string(entry); }

struct Address {
  bool v4 = false;
  std::array<unsigned char, 16> bytes{};
};

std::optional<Address> readAddress(std::string_view text) {
  // The system's reader stops at a NUL: "10.0.0.1\0x" is no address.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  boost::system::error_code ec;
  auto address = boost::asio::ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  Address out;
  out.v4 = address.is_v4();
  if (out.v4) {
    auto bytes = address.to_v4().to_bytes();
    std::copy(bytes.begin(), bytes.end(), out.bytes.begin());
  } else {
    out.bytes = address.to_v6().to_bytes();
  }
  return out;
}

unsigned bitsOf(bool v4) { return v4 ? 32 : 128; }

bool inNetwork(const HostPattern& network, const Address& address) {
  if (network.v4 != address.v4) return false;
  unsigned bits = network.prefix;
  for (std::size_t i = 0; bits > 0; ++i, bits = bits > 8 ? bits - 8 : 0) {
    unsigned mask = bits >= 8 ? 0xffu : (0xffu << (8 - bits)) & 0xffu;
    if ((network.address[i] & mask) != (address.bytes[i] & mask)) return false;
  }
  return true;
}

// An entry cut into its host and the texts after "/" and ":".
struct Pieces {
  std::string_view host;
  std::optional<std::string_view> bits;
  std::optional<std::string_view> port;
  bool bracketed = false;
};

// Outside brackets a colon starts the port only when it is the one colon
// before any "/": "::1" and "fd00::/8" are addresses without one.
bool split(std::string_view entry, Pieces& out) {
  std::string_view rest;
  if (entry.starts_with('[')) {
    auto close = entry.find(']');
    if (close == std::string_view::npos) return false;
    out.host = entry.substr(1, close - 1);
    out.bracketed = true;
    rest = entry.substr(close + 1);
  } else {
    auto slash = entry.find('/');
    auto colon = entry.find(':');
    bool portColon = colon < slash && entry.find(':', colon + 1) == std::string_view::npos;
    auto end = std::min(slash, portColon ? colon : entry.size());
    out.host = entry.substr(0, end);
    rest = entry.substr(end);
  }
  if (rest.starts_with('/')) {
    auto colon = rest.find(':');
    out.bits = rest.substr(1, colon == std::string_view::npos ? colon : colon - 1);
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon);
  }
  if (rest.starts_with(':')) {
    out.port = rest.substr(1);
    rest = {};
  }
  return rest.empty();
}

common::Error readNetwork(const Address& address, const Pieces& pieces, std::string_view entry,
                          HostPattern& pattern) {
  pattern.kind = HostPattern::Kind::Network;
  pattern.v4 = address.v4;
  pattern.address = address.bytes;
  pattern.prefix = bitsOf(address.v4);
  if (!pieces.bits) return common::NoError;
  auto text = *pieces.bits;
  unsigned bits = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), bits);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || bits > pattern.prefix) {
    return invalid("CIDR prefix", entry);
  }
  pattern.prefix = bits;
  return common::NoError;
}

// What a name may hold: no empty label, no wildcard past the leading "*.",
// nothing that belongs to an address or a URL, no blank or control
// character. A name that reads as an address could never match: targets
// that are addresses match addresses only.
bool validName(const std::string& name) {
  if (name.empty() || name.starts_with('.') || name.ends_with('.') || name.find("..") != std::string::npos) {
    return false;
  }
  if (readAddress(name)) return false;
  return std::none_of(name.begin(), name.end(), [](unsigned char c) {
    return c <= ' ' || c == 0x7f || std::string_view("*[]/:@%,").find(static_cast<char>(c)) != std::string_view::npos;
  });
}

common::Error readName(std::string_view host, std::string_view entry, HostPattern& pattern) {
  std::string name = lowered(host);
  if (name == "*") return common::NoError;  // every host, at the entry's port
  pattern.kind = HostPattern::Kind::Name;
  if (name.starts_with("*.") || name.starts_with('.')) {
    pattern.kind = HostPattern::Kind::Domain;
    name.erase(0, name.starts_with('*') ? 2 : 1);
  }
  pattern.name = withoutTrailingDot(std::move(name));
  if (!validName(pattern.name)) return invalid(entry);
  return common::NoError;
}

// The host piece: an address or a CIDR block, else a name.
common::Error readHost(const Pieces& pieces, std::string_view entry, HostPattern& pattern) {
  // "10.0.0.1." is that address, as it is for a target.
  const std::string host = pieces.bracketed ? std::string(pieces.host) : withoutTrailingDot(std::string(pieces.host));
  if (auto address = readAddress(host)) return readNetwork(*address, pieces, entry, pattern);
  if (pieces.bracketed || pieces.bits) return invalid(entry);
  return readName(pieces.host, entry, pattern);
}

// A host as matched: its name, and its address when it is one.
struct Target {
  std::string name;
  std::optional<Address> address;
  std::optional<std::uint16_t> port;
};

bool nameMatches(const std::string& pattern, const std::string& name) {
  if (name.size() < pattern.size() || !name.ends_with(pattern)) return false;
  return name.size() == pattern.size() || name[name.size() - pattern.size() - 1] == '.';
}

bool nameHolds(const HostPattern& pattern, const std::string& name) {
  if (!nameMatches(pattern.name, name)) return false;
  return name.size() == pattern.name.size() ? pattern.matchesName : pattern.matchesSubdomains;
}

bool portHolds(const HostPattern& pattern, std::optional<std::uint16_t> port) {
  if (!pattern.ports) return true;
  return port && *port >= pattern.ports->first && *port <= pattern.ports->last;
}

bool holds(const HostPattern& pattern, const Target& target) {
  if (!portHolds(pattern, target.port)) return false;
  switch (pattern.kind) {
    case HostPattern::Kind::Any:
      return true;
    case HostPattern::Kind::Name:
    case HostPattern::Kind::Domain:
      return !target.address && nameHolds(pattern, target.name);
    case HostPattern::Kind::Network:
      return target.address && inNetwork(pattern, *target.address);
    case HostPattern::Kind::Local:
      return !target.address && target.name.find('.') == std::string::npos;
  }
  return false;
}

// "8080" or "8000-8099".
common::Error readPorts(std::string_view text, std::string_view entry, HostPattern& pattern) {
  auto dash = text.find('-');
  HostPattern::Ports ports;
  if (parsePort(text.substr(0, dash), ports.first)) return invalid("port", entry);
  ports.last = ports.first;
  if (dash != std::string_view::npos && (parsePort(text.substr(dash + 1), ports.last) || ports.last < ports.first)) {
    return invalid("port", entry);
  }
  pattern.ports = ports;
  return common::NoError;
}

constexpr std::array<unsigned char, 12> kMapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

bool isMapped(const std::array<unsigned char, 16>& bytes) {
  return std::equal(kMapped.begin(), kMapped.end(), bytes.begin());
}

void asIPv4(Address& address) {
  if (address.v4 || !isMapped(address.bytes)) return;
  std::array<unsigned char, 16> v4{};
  std::copy(address.bytes.begin() + 12, address.bytes.end(), v4.begin());
  address = Address{true, v4};
}

// An IPv4-mapped block as its IPv4 block, for lists whose targets are
// judged as IPv4 when written mapped; a mapped block shorter than the
// mapping prefix is left as written.
void asIPv4(HostPattern& pattern) {
  if (pattern.kind != HostPattern::Kind::Network || pattern.v4 || pattern.prefix < 96) return;
  Address address{false, pattern.address};
  asIPv4(address);
  if (!address.v4) return;
  pattern.address = address.bytes;
  pattern.v4 = true;
  pattern.prefix -= 96;
}

}  // namespace

bool HostPattern::namesExactly(std::string_view host, std::uint16_t port) const {
  if (!portHolds(*this, port)) return false;
  Target target{withoutTrailingDot(lowered(host)), std::nullopt, port};
  target.address = readAddress(target.name);
  if (kind == Kind::Network) {
    // Only access lists name exactly, and they hold mapped entries as IPv4.
    if (target.address && v4) asIPv4(*target.address);
    return target.address && prefix == bitsOf(v4) && inNetwork(*this, *target.address);
  }
  return kind == Kind::Name && matchesName && !target.address && target.name == name;
}

common::Error parseHostPattern(std::string_view entry, HostPattern& out, HostPattern::Names names) {
  entry = trimmed(entry);
  if (entry.empty()) return "empty host pattern";
  Pieces pieces;
  if (!split(entry, pieces)) return invalid(entry);
  HostPattern pattern;
  pattern.text = std::string(entry);
  if (lowered(entry) == "<local>") {
    pattern.kind = HostPattern::Kind::Local;
    out = std::move(pattern);
    return common::NoError;
  }
  if (pieces.port) {
    if (auto error = readPorts(*pieces.port, entry, pattern)) return error;
  }
  if (auto error = readHost(pieces, entry, pattern)) return error;
  if (names == HostPattern::Names::AsWritten) {
    asIPv4(pattern);
    pattern.matchesName = pattern.kind == HostPattern::Kind::Name;
    pattern.matchesSubdomains = pattern.kind == HostPattern::Kind::Domain;
  }
  out = std::move(pattern);
  return common::NoError;
}

HostPatterns::HostPatterns(const std::vector<std::string>& entries) {
  for (const auto& entry : entries) {
    HostPattern pattern;
    if (!parseHostPattern(entry, pattern)) entries_.push_back(std::move(pattern));
  }
}

namespace {

std::vector<std::string_view> commaSeparated(std::string_view list) {
  std::vector<std::string_view> entries;
  while (true) {
    auto comma = list.find(',');
    entries.push_back(list.substr(0, comma));
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return entries;
}

}  // namespace

HostPatterns HostPatterns::parse(std::string_view list) {
  std::vector<std::string> entries;
  for (auto entry : commaSeparated(list)) entries.emplace_back(entry);
  return HostPatterns(entries);
}

common::Error HostPatterns::parseStrict(std::string_view list, HostPattern::Names names, HostPatterns& out) {
  HostPatterns patterns;
  for (auto entry : commaSeparated(list)) {
    if (trimmed(entry).empty()) continue;
    HostPattern pattern;
    if (auto error = parseHostPattern(entry, pattern, names)) return error;
    patterns.entries_.push_back(std::move(pattern));
  }
  out = std::move(patterns);
  return common::NoError;
}

const HostPattern* HostPatterns::find(std::string_view host, std::optional<std::uint16_t> port) const {
  Target target{withoutTrailingDot(lowered(host)), std::nullopt, port};
  if (target.name.empty()) return nullptr;
  target.address = readAddress(target.name);
  for (const auto& pattern : entries_) {
    if (holds(pattern, target)) return &pattern;
  }
  return nullptr;
}

}  // namespace net
