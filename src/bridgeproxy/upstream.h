#pragma once

// Reaching CONNECT targets: directly, or through the upstream proxy that
// HTTPS_PROXY names, with a CONNECT exchange of its own.

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

#include "bridgeproxy/any_stream.h"
#include "common/error.h"

namespace bridgeproxy {

class ProxyHttpServer;

struct DialResult {
  common::Error error;
  AnyStream stream;
  std::string early;  // bytes the upstream proxy sent after its 200 head
};

// A direct connection over "tcp" with no time-out beyond the system's own.
asio::awaitable<DialResult> dial(const std::string& network, const std::string& address);

class UpstreamDialer {
 public:
  // host without brackets; port already completed with the default.
  UpstreamDialer(ProxyHttpServer& server, std::string scheme, std::string host, std::string port);

  // Opens a tunnel to address through the upstream proxy.
  asio::awaitable<DialResult> operator()(const std::string& network, const std::string& address) const;

  const std::string& scheme() const { return scheme_; }
  std::string hostPort() const;

 private:
  ProxyHttpServer& server_;
  std::string scheme_;
  std::string host_;
  std::string port_;
};

// The upstream proxy for CONNECT from HTTPS_PROXY (else https_proxy); none
// when both are empty or the value does not qualify.
std::shared_ptr<UpstreamDialer> dialerFromEnv(ProxyHttpServer& server);

}  // namespace bridgeproxy
