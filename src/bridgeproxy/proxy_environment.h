#pragma once

// The proxy-from-environment rule of the forwarding client: which upstream
// proxy, if any, a plain request goes through.

#include <optional>
#include <string>

#include "common/error.h"

namespace bridgeproxy {

struct ProxyURL {
  std::string scheme;  // "http" or "https"
  std::string host;    // without brackets
  std::string port;
  std::string user;      // decoded; credentials sent as Basic authorization
  std::string password;
  bool hasUser = false;

  std::string hostPort() const;       // "host:port", IPv6 in brackets
  std::string basicAuthorization() const;  // "Basic ..." or empty
};

class ProxyEnvironment {
 public:
  // HTTPS_PROXY/https_proxy, HTTP_PROXY/http_proxy, NO_PROXY/no_proxy: the
  // upper-case name first, the lower-case one when that is empty.
  static ProxyEnvironment fromProcess();
  ProxyEnvironment(std::string httpProxy, std::string httpsProxy, std::string noProxy);

  // The proxy for a target (scheme in lower case, host without brackets):
  // none for a direct connection, an error when the value cannot be used.
  common::Error proxyFor(const std::string& scheme, const std::string& host, const std::string& port,
                         std::optional<ProxyURL>& proxy) const;

 private:
  bool bypass(const std::string& host, const std::string& port) const;

  std::string httpProxy_;
  std::string httpsProxy_;
  std::string noProxy_;
};

// Reads a proxy value: a URL whose scheme begins with "http", else the value
// read again after "http://".
common::Error parseProxyValue(const std::string& value, ProxyURL& out);

}  // namespace bridgeproxy
