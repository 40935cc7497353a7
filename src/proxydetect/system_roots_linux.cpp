#include "proxydetect/system_roots.h"

#include <cstdlib>

namespace proxydetect {

namespace {

// OpenSSL's own name for a replaced default bundle (a company's, a test's).
const char* replacedBundle() {
  const char* file = std::getenv("SSL_CERT_FILE");
  return file != nullptr && *file != '\0' ? file : nullptr;
}

}  // namespace

void useSystemRoots(CURL* curl) {
  if (const char* file = replacedBundle()) curl_easy_setopt(curl, CURLOPT_CAINFO, file);
}

void useSystemRootsForProxy(CURL* curl) {
  if (const char* file = replacedBundle()) curl_easy_setopt(curl, CURLOPT_PROXY_CAINFO, file);
}

}  // namespace proxydetect
