#include "proxydetect/system_roots.h"

namespace proxydetect {

void useSystemRoots(CURL* curl) { curl_easy_setopt(curl, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA)); }

void useSystemRootsForProxy(CURL* curl) {
  curl_easy_setopt(curl, CURLOPT_PROXY_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
}

}  // namespace proxydetect
