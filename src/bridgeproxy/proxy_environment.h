#pragma once

// The proxy-from-environment rule of the forwarding client: which upstream
// proxy, if any, a plain request goes through.

#include <optional>
#include <string>

#include "asio/host_patterns.h"
#include "asio/proxy_url.h"
#include "common/error.h"

namespace bridgeproxy {

using net::ProxyURL;

class ProxyEnvironment {
 public:
  // HTTPS_PROXY, HTTP_PROXY and NO_PROXY, each read by net::proxyVariable
  // (the upper-case name first, the lower-case one when that is empty).
  static ProxyEnvironment fromProcess();
  ProxyEnvironment(std::string httpProxy, std::string httpsProxy, std::string noProxy);

  // The proxy for a target (scheme in lower case, host without brackets):
  // none for a direct connection, an error when the value cannot be used
  // (net::parseProxyValue reads it).
  common::Error proxyFor(const std::string& scheme, const std::string& host, const std::string& port,
                         std::optional<ProxyURL>& proxy) const;

 private:
  bool bypass(const std::string& host, const std::string& port) const;

  std::string httpProxy_;
  std::string httpsProxy_;
  net::HostPatterns noProxy_;
};

}  // namespace bridgeproxy
