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

namespace serviceconnector {

struct RestAnswer {
  long status = 0;   // 0 when no answer arrived
  std::string body;  // empty when no answer arrived
};

class RestClient {
 public:
  RestClient();
  ~RestClient();
  RestClient(const RestClient&) = delete;
  RestClient& operator=(const RestClient&) = delete;

  // The proxy every request goes through, as a URL "scheme://[user:password@]host:port".
  // The proxy is always spoken to over plain TCP; a user name makes the
  // client send Basic credentials (with the CONNECT for https targets). A
  // text that is no such URL leaves the client without a proxy. Empty:
  // direct connections, whatever the environment says.
  void SetProxy(const std::string& proxyUrl);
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
