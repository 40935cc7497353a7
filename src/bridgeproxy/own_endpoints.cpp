#include "bridgeproxy/own_endpoints.h"

#include <boost/beast/core/string.hpp>


namespace bridgeproxy {

namespace ip = boost::asio::ip;

namespace {

// An IPv4 address written as an IPv6 one reaches the IPv4 endpoint; a
// zone id picks a way to an address, not another address.
ip::address plain(const ip::address& address) {
  if (!address.is_v6()) return address;
  const auto v6 = address.to_v6();
  if (v6.is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, v6);
  return ip::address_v6(v6.to_bytes());
}

// Names that always mean this machine's loopback.
std::string_view withoutFinalDot(std::string_view host) {
  if (host.ends_with('.')) host.remove_suffix(1);
  return host;
}

bool isLoopbackName(std::string_view host) {
  host = withoutFinalDot(host);
  constexpr std::string_view kLocalhost = "localhost";
  if (boost::beast::iequals(host, kLocalhost)) return true;
  // The size test keeps the index from wrapping and demands at least one character before the dot.
  // "a.localhost" has 11 characters, so index 11 - 9 - 1 = 1 must hold the dot, and it does;
  // "mylocalhost" has a 'y' there and fails.
  return host.size() > kLocalhost.size() + 1 && host[host.size() - kLocalhost.size() - 1] == '.' &&
         boost::beast::iequals(host.substr(host.size() - kLocalhost.size()), kLocalhost);
}

}  // namespace

void OwnEndpoints::add(const ip::tcp::endpoint& listening) {
  std::lock_guard guard(lock_);
  listening_.push_back(listening);
}

void OwnEndpoints::addName(const std::string& host, unsigned short port) {
  std::lock_guard guard(lock_);
  names_.emplace_back(withoutFinalDot(host), port);
}

// Takes lock_ itself, so a caller must not hold it. A null connectionSource skips the test for
// this machine's other addresses.
bool OwnEndpoints::contains(const ip::address& rawTarget, unsigned short port,
                            const ip::address* connectionSource) const {
  const ip::address target = plain(rawTarget);
  std::lock_guard guard(lock_);
  for (const auto& endpoint : listening_) {
    if (endpoint.port() != port) continue;
    const ip::address listening = plain(endpoint.address());
    if (target == listening) return true;
    // A connection to the unspecified address lands on the loopback.
    if (target.is_unspecified() && (listening.is_loopback() || listening.is_unspecified())) return true;
    if (listening.is_unspecified()) {
      // Listening on every address: the loopback is one, and so is any
      // address of this machine, which a connection's two ends then share.
      if (target.is_loopback()) return true;
      if (connectionSource != nullptr && plain(*connectionSource) == target) return true;
    }
  }
  return false;
}

bool OwnEndpoints::namedBy(const net::HostPort& target) const {
  const std::string& host = target.Host;
  const unsigned short number = target.Port;
  {
    std::lock_guard guard(lock_);
    for (const auto& [name, namePort] : names_) {
      if (namePort == number && boost::beast::iequals(name, withoutFinalDot(host))) return true;
    }
  }
  if (isLoopbackName(host)) {
    return contains(ip::address_v4::loopback(), number, nullptr) || contains(ip::address_v6::loopback(), number, nullptr);
  }
  boost::system::error_code notAnAddress;
  auto address = ip::make_address(host, notAnAddress);
  return !notAnAddress && contains(address, number, nullptr);
}

bool OwnEndpoints::reachedBy(const ip::tcp::socket& connection) const {
  boost::system::error_code remoteError;
  boost::system::error_code localError;
  auto remote = connection.remote_endpoint(remoteError);
  auto local = connection.local_endpoint(localError);
  if (remoteError) return false;
  const ip::address source = local.address();
  // Without a local address the remote one is still compared, only the shared-address test is
  // dropped.
  return contains(remote.address(), remote.port(), localError ? nullptr : &source);
}

}  // namespace bridgeproxy
