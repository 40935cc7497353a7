#include <curl/curl.h>

#include "proxydetect/detection.h"
#include "proxydetect/system_roots.h"

namespace proxydetect {

namespace {

size_t discard(char*, size_t size, size_t count, void*) { return size * count; }

}  // namespace

bool IsProxyAuthenticationRequired(const std::string& targetHost, const ProxySettings& settings) {
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return false;
  const std::string url = "https://" + targetHost;
  const std::string proxy = settings.ProxyIp + ":" + settings.ProxyPort;
  const std::string hostHeader = "Host: " + targetHost;
  curl_slist* headers = curl_slist_append(nullptr, hostHeader.c_str());

  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  proxydetect::useSystemRoots(curl);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  // Plain HTTP proxy without credentials, whatever the record holds: the
  // test is whether the proxy itself asks for them.
  curl_easy_setopt(curl, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(curl, CURLOPT_PROXYTYPE, static_cast<long>(CURLPROXY_HTTP));
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(authenticationTestTimeLimit.count() * 1000));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);

  CURLcode result = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  // A 407 that refuses the tunnel fails the transfer; only an answer to the
  // GET itself counts.
  return result == CURLE_OK && status == 407;
}

}  // namespace proxydetect
