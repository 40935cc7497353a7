#include "proxydetect/curl_proxy.h"

#include "proxydetect/authentication.h"
#include "proxydetect/system_roots.h"

namespace proxydetect {

CurlProxy CurlProxy::of(const ProxySettings& settings) {
  CurlProxy proxy;
  proxy.scheme = settings.Scheme;
  proxy.hostPort = settings.ProxyIp + ":" + settings.ProxyPort;
  proxy.user = settings.Username;
  proxy.password = settings.Password;
  proxy.withCredentials = !settings.Username.empty();
  return proxy;
}

void useProxy(CURL* curl, const CurlProxy& proxy, ProxyRoute route) {
  const std::string url = proxy.scheme + "://" + proxy.hostPort;
  curl_easy_setopt(curl, CURLOPT_PROXY, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "");
  if (proxy.scheme == "https") useSystemRootsForProxy(curl);
  if (!proxy.socks()) {
    const int decodes = route == ProxyRoute::Forwarded ? 2 : 1;
    useProxyAuthentication(curl, proxy.user, proxy.password, proxy.withCredentials, decodes);
    return;
  }
  // SOCKS5 sends them with its one connect: decoded once.
  curl_easy_setopt(curl, CURLOPT_PROXYUSERNAME, proxy.withCredentials ? escapedForCurl(proxy.user, 1).c_str() : "");
  curl_easy_setopt(curl, CURLOPT_PROXYPASSWORD, proxy.withCredentials ? escapedForCurl(proxy.password, 1).c_str() : "");
}

std::string failureText(CURLcode result, const char* errorText) {
  if (errorText[0] != '\0') return errorText;
  // A header line past libcurl's limit fails silently as a shortage of
  // memory; a proxy or service sends one at will, a real shortage is rare.
  if (result == CURLE_OUT_OF_MEMORY) {
    return "an answer has a header line over " + std::to_string(CURL_MAX_HTTP_HEADER / 1024) + " KB";
  }
  return curl_easy_strerror(result);
}

}  // namespace proxydetect
