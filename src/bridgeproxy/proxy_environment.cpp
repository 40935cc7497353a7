#include "bridgeproxy/proxy_environment.h"

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <sstream>
#include <vector>

namespace bridgeproxy {

namespace {

std::string lowered(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

std::string trimmed(const std::string& text) {
  auto begin = text.find_first_not_of(" \t");
  if (begin == std::string::npos) return {};
  auto end = text.find_last_not_of(" \t");
  return text.substr(begin, end - begin + 1);
}

bool isLoopback(const std::string& host) {
  if (lowered(host) == "localhost") return true;
  boost::system::error_code ec;
  auto address = boost::asio::ip::make_address(host, ec);
  return !ec && address.is_loopback();
}

// An IPv4 or IPv6 network in CIDR notation containing address.
bool inNetwork(const std::string& cidr, const boost::asio::ip::address& address) {
  auto slash = cidr.find('/');
  boost::system::error_code ec;
  auto network = boost::asio::ip::make_address(cidr.substr(0, slash), ec);
  if (ec || network.is_v4() != address.is_v4()) return false;
  int bits = std::atoi(cidr.c_str() + slash + 1);
  auto bytesOf = [](const boost::asio::ip::address& a) {
    if (a.is_v4()) {
      auto b = a.to_v4().to_bytes();
      return std::vector<unsigned char>(b.begin(), b.end());
    }
    auto b = a.to_v6().to_bytes();
    return std::vector<unsigned char>(b.begin(), b.end());
  };
  auto a = bytesOf(address);
  auto n = bytesOf(network);
  if (bits < 0 || bits > static_cast<int>(a.size() * 8)) return false;
  for (std::size_t i = 0; i < a.size() && bits > 0; ++i, bits -= 8) {
    unsigned mask = bits >= 8 ? 0xffu : (0xffu << (8 - bits)) & 0xffu;
    if ((a[i] & mask) != (n[i] & mask)) return false;
  }
  return true;
}

}  // namespace

ProxyEnvironment ProxyEnvironment::fromProcess() {
  return ProxyEnvironment(net::proxyVariable("HTTP_PROXY").value, net::proxyVariable("HTTPS_PROXY").value,
                          net::proxyVariable("NO_PROXY").value);
}

ProxyEnvironment::ProxyEnvironment(std::string httpProxy, std::string httpsProxy, std::string noProxy)
    : httpProxy_(std::move(httpProxy)), httpsProxy_(std::move(httpsProxy)), noProxy_(lowered(std::move(noProxy))) {}

common::Error ProxyEnvironment::proxyFor(const std::string& scheme, const std::string& host, const std::string& port,
                                         std::optional<ProxyURL>& proxy) const {
  proxy.reset();
  std::string value = scheme == "https" && !httpsProxy_.empty() ? httpsProxy_ : httpProxy_;
  if (value.empty() || bypass(host, port)) return common::NoError;
  ProxyURL url;
  if (auto error = net::parseProxyValue(value, url)) return error;
  proxy = url;
  return common::NoError;
}

bool ProxyEnvironment::bypass(const std::string& rawHost, const std::string& port) const {
  std::string host = lowered(rawHost);
  if (isLoopback(host)) return true;
  boost::system::error_code ec;
  auto address = boost::asio::ip::make_address(host, ec);
  bool isAddress = !ec;

  std::stringstream list(noProxy_);
  std::string entry;
  while (std::getline(list, entry, ',')) {
    entry = trimmed(entry);
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (entry.find('/') != std::string::npos) {
      if (isAddress && inNetwork(entry, address)) return true;
      continue;
    }
    // An entry may name a port; then only that port is bypassed.
    std::string entryHost = entry;
    std::string entryPort;
    auto close = entry.rfind(']');
    auto colon = entry.rfind(':');
    if (colon != std::string::npos && (close == std::string::npos || colon > close) &&
        (entry.front() == '[' || entry.find(':') == colon)) {
      entryHost = entry.substr(0, colon);
      entryPort = entry.substr(colon + 1);
    }
    if (!entryHost.empty() && entryHost.front() == '[' && entryHost.back() == ']') {
      entryHost = entryHost.substr(1, entryHost.size() - 2);
    }
    if (!entryPort.empty() && entryPort != port) continue;
    if (isAddress) {
      boost::system::error_code entryError;
      auto entryAddress = boost::asio::ip::make_address(entryHost, entryError);
      if (!entryError && entryAddress == address) return true;
      continue;
    }
    if (!entryHost.empty() && entryHost.front() == '.') entryHost.erase(0, 1);
    if (entryHost.rfind("*.", 0) == 0) entryHost.erase(0, 2);
    if (host == entryHost) return true;
    if (host.size() > entryHost.size() && host.compare(host.size() - entryHost.size(), entryHost.size(), entryHost) == 0 &&
        host[host.size() - entryHost.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

}  // namespace bridgeproxy
