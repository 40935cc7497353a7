#pragma once

#include <string>

#include "components/json_fwd.h"

namespace proxydetect {

// The outgoing proxy for the client's own traffic. No proxy is no record
// (a null pointer), never a record with empty fields.
struct ProxySettings {
  std::string ProxyIp;    // host name or IP address, without scheme
  std::string ProxyPort;  // decimal text, never checked to be a number
  std::string Username;
  std::string Password;
  bool Secure = false;    // found as the proxy for https traffic
  // How the proxy is spoken to: "http" (plain TCP, also when Secure), "https"
  // (TLS to the proxy), "socks5" or "socks5h" (names resolved by the proxy).
  std::string Scheme = "http";

  // The proxy URL: scheme ("https" when Secure, for the plain kind),
  // "user:password@" when there is a user name, then ip ":" port, nothing
  // escaped. It carries the password: hand it to the REST client only,
  // never to the log.
  std::string ToString() const;

  bool operator==(const ProxySettings&) const = default;
};

// What a log line shows of the proxy: ip ":" port, never the credentials.
// Found by the logger's value printing, so logging a ProxySettings is safe.
void appendValue(std::string& out, const ProxySettings& settings);

// JSON object with "ProxyIp", "ProxyPort", "Username", "Password", "Secure",
// and "Scheme" unless it is "http" (a text without it reads as "http").
void writeJson(components::json::Writer& out, const ProxySettings& settings);
void readFields(components::json::ObjectReader& in, ProxySettings& settings);

}  // namespace proxydetect
