#pragma once

// The HTTP CONNECT exchange with a proxy (RFC 9110, 9.3.6).

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "proxydialer/proxy_kind.h"

namespace proxydialer {

class HttpConnect final : public ProxyKind {
 public:
  struct Options {
    // Sent after Host, in this order.
    std::vector<std::pair<std::string, std::string>> fields;
    Authenticator* authenticator = nullptr;  // none: no Proxy-Authorization
    // Of a refusal's body: how much is read (none: to its end) and kept.
    std::optional<std::size_t> refusalRead = 0;
    std::size_t refusalKept = 0;
  };

  // A proxy's answer head is a few hundred bytes; a challenge's body, read
  // to its end so the connection can carry the next round, a few KiB.
  static constexpr std::size_t kHeadLimit = 64 * 1024;
  static constexpr std::size_t kChallengeBodyLimit = 1 << 20;

  explicit HttpConnect(Options options) : options_(std::move(options)) {}
  asio::awaitable<TunnelAnswer> open(Stream& proxy, const std::string& target) override;

 private:
  std::string request(const std::string& target, const std::string& authorization) const;

  Options options_;
};

}  // namespace proxydialer
