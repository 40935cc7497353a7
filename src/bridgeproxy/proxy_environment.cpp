#include "bridgeproxy/proxy_environment.h"

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <cctype>

#include "asio/host_port.h"

namespace bridgeproxy {

namespace {

bool isLoopback(const std::string& host) {
  constexpr std::string_view localhost = "localhost";
  auto sameLetter = [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; };
  if (std::equal(host.begin(), host.end(), localhost.begin(), localhost.end(), sameLetter)) return true;
  boost::system::error_code ec;
  auto address = boost::asio::ip::make_address(host, ec);
  return !ec && address.is_loopback();
}

}  // namespace

ProxyEnvironment ProxyEnvironment::fromProcess() {
  return ProxyEnvironment(net::proxyVariable("HTTP_PROXY").value, net::proxyVariable("HTTPS_PROXY").value,
                          net::proxyVariable("NO_PROXY").value);
}

ProxyEnvironment::ProxyEnvironment(std::string httpProxy, std::string httpsProxy, std::string noProxy)
    : httpProxy_(std::move(httpProxy)),
      httpsProxy_(std::move(httpsProxy)),
      noProxy_(net::HostPatterns::parse(noProxy)) {}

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

bool ProxyEnvironment::bypass(const std::string& host, const std::string& port) const {
  if (isLoopback(host)) return true;
  std::optional<std::uint16_t> number;
  if (std::uint16_t value = 0; !net::parsePort(port, value)) number = value;
  return noProxy_.matches(host, number);
}

}  // namespace bridgeproxy
