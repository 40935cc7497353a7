#pragma once

// The one HTTP client of the session service: every request on its own
// libcurl handle, all sharing one cookie store (public-suffix checked),
// DNS cache and TLS sessions. Each request, the whole answer included, is
// abandoned after the time limit; nothing is retried; a redirect is an
// error and is not followed.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "proxydetect/proxysettings.h"

namespace serviceconnector {

struct RestAnswer {
  long status = 0;   // 0 when no answer arrived
  std::string body;  // empty when no answer arrived
  std::string statusLine;  // "503 Service Unavailable", as the answer said it
};

// An answer that is no service message (a proxy's error page, a portal) as
// the user reads it: "the answer is no service message (HTTP 503 Service
// Unavailable): <the page's title, else its first line>", control
// characters escaped.
std::string notAServiceAnswer(const RestAnswer& answer);

class RestClient {
 public:
  RestClient();
  ~RestClient();
  RestClient(const RestClient&) = delete;
  RestClient& operator=(const RestClient&) = delete;

  // The proxy every request goes through, as a URL "scheme://[user:password@]host:port".
  // An http or https proxy is spoken to over plain TCP, a socks5 or socks5h
  // one as SOCKS5; credentials answer the
  // proxy's challenge in the strongest scheme it offers, and without them
  // Negotiate uses the user's own Kerberos credentials. A
  // text that is no such URL leaves the client without a proxy. Empty:
  // direct connections, whatever the environment says.
  void SetProxy(const std::string& proxyUrl);
  // The record's proxy as its Scheme says: TLS to an https proxy, SOCKS5;
  // its credentials as they are, without a URL's escaping.
  void SetProxy(const proxydetect::ProxySettings& settings);
  void SetTimeout(std::chrono::milliseconds limit);

  // One POST of body to url with the headers ("Name: value" each), under
  // the client's time limit or a tighter one of its own.
  std::pair<RestAnswer, common::Error> Post(const std::string& url, const std::vector<std::string>& headers,
                                            const std::string& body,
                                            std::optional<std::chrono::milliseconds> limit = std::nullopt) const;

 private:
  struct Shared;
  std::unique_ptr<Shared> shared_;
};

}  // namespace serviceconnector
