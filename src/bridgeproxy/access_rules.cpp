#include "bridgeproxy/access_rules.h"

#include <array>
#include <charconv>
#include <vector>

namespace bridgeproxy {

namespace ip = boost::asio::ip;

namespace {

// Where a cloud instance's metadata service answers with the machine's
// credentials: closed to devices unless the user names it.
constexpr std::array<std::string_view, 3> kMetadataAddresses = {"169.254.169.254", "fd00:ec2::254", "100.100.100.200"};
constexpr std::string_view kMetadataName = "metadata.google.internal";

// An IPv4 address written as an IPv6 one is judged as the IPv4 one, and
// an IPv6 address without its zone id: the zone picks a way, not a host.
ip::address plain(const ip::address& address) {
  if (!address.is_v6()) return address;
  const auto v6 = address.to_v6();
  if (v6.is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, v6);
  return ip::address_v6(v6.to_bytes());
}

// One part of an IPv4 address as the system's resolver reads it: decimal,
// octal after "0", hex after "0x".
std::optional<std::uint64_t> numericPart(std::string_view text) {
  int base = 10;
  if (text.size() > 1 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  } else if (text.size() > 1 && text[0] == '0') {
    base = 8;
    text.remove_prefix(1);
  }
  // Leading zeros are read as any number of them; "0" itself is octal 0.
  const bool digits = base == 8 || text.starts_with('0');
  text.remove_prefix(std::min(text.find_first_not_of('0'), text.size()));
  if (text.empty()) return digits ? std::optional<std::uint64_t>(0) : std::nullopt;
  if (text.size() > 12) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// "127.1", "0x7f.0.0.1", "2130706433": one to four parts, the last filling
// the bits the others leave.
std::optional<ip::address_v4> numericV4(std::string_view text) {
  std::vector<std::uint64_t> parts;
  for (;;) {
    const auto dot = text.find('.');
    auto part = numericPart(text.substr(0, dot));
    if (!part || parts.size() == 4) return std::nullopt;
    parts.push_back(*part);
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  const unsigned leading = static_cast<unsigned>(parts.size()) - 1;
  std::uint64_t value = 0;
  for (unsigned i = 0; i < leading; ++i) {
    if (parts[i] > 0xff) return std::nullopt;
    value |= parts[i] << (24 - 8 * i);
  }
  if (parts.back() >= (std::uint64_t{1} << (32 - 8 * leading))) return std::nullopt;
  return ip::address_v4(static_cast<ip::address_v4::uint_type>(value | parts.back()));
}

bool isMetadataAddress(const ip::address& address) {
  for (auto text : kMetadataAddresses) {
    if (address == ip::make_address(text)) return true;
  }
  return false;
}

bool isMetadataName(std::string_view host) {
  if (host.ends_with('.')) host.remove_suffix(1);
  if (host.size() != kMetadataName.size()) return false;
  for (std::size_t i = 0; i < host.size(); ++i) {
    const char c = host[i] >= 'A' && host[i] <= 'Z' ? static_cast<char>(host[i] - 'A' + 'a') : host[i];
    if (c != kMetadataName[i]) return false;
  }
  return true;
}

std::string denyRule(const net::HostPattern& entry) { return "deny-hosts entry " + entry.text; }

}  // namespace

std::optional<ip::address> addressLiteral(std::string_view host) {
  if (host.ends_with('.')) host.remove_suffix(1);
  boost::system::error_code notAnAddress;
  auto address = ip::make_address(std::string(host), notAnAddress);
  if (!notAnAddress) return address;
  if (auto v4 = numericV4(host)) return ip::address(*v4);
  return std::nullopt;
}

common::Error AccessRules::read(std::string_view allow, std::string_view deny) {
  if (auto error = net::HostPatterns::parseStrict(allow, net::HostPattern::Names::AsWritten, allow_)) {
    return "allow-hosts: " + *error;
  }
  if (auto error = net::HostPatterns::parseStrict(deny, net::HostPattern::Names::AsWritten, deny_)) {
    return "deny-hosts: " + *error;
  }
  return common::NoError;
}

void AccessRules::refuseListener(const ip::tcp::endpoint& listening) { listeners_.add(listening); }

bool AccessRules::namedExactly(std::string_view host, std::uint16_t port) const {
  for (const auto& entry : allow_.entries()) {
    if (entry.namesExactly(host, port)) return true;
  }
  return false;
}

RefusedBy AccessRules::refusesName(std::string_view host, std::uint16_t port, bool& allowedByName) const {
  allowedByName = false;
  if (const auto address = addressLiteral(host)) return refusesAddress(*address, port, false);
  if (const auto* entry = deny_.find(host, port)) return denyRule(*entry);
  if (isMetadataName(host) && !namedExactly(host, port)) return "built-in refusal of " + std::string(kMetadataName);
  // Names that mean this machine reach its listeners as their addresses do.
  if (listeners_.namedBy(net::HostPort{std::string(host), port}) && !namedExactly(host, port)) {
    return "built-in refusal of this client's listener at port " + std::to_string(port);
  }
  allowedByName = allow_.entries().empty() || allow_.matches(host, port);
  return std::nullopt;
}

RefusedBy AccessRules::refusesAddress(const ip::address& rawAddress, std::uint16_t port, bool allowedByName) const {
  const ip::address address = plain(rawAddress);
  const std::string text = address.to_string();
  if (const auto* entry = deny_.find(text, port)) return denyRule(*entry);
  if (isMetadataAddress(address) && !namedExactly(text, port)) return "built-in refusal of " + text;
  if (listeners_.namedBy(net::HostPort{text, port}) && !namedExactly(text, port)) {
    return "built-in refusal of this client's listener " + net::HostPort{text, port}.String();
  }
  if (!allowedByName && !allow_.entries().empty() && !allow_.matches(text, port)) return std::string("no allow-hosts entry");
  return std::nullopt;
}

}  // namespace bridgeproxy
