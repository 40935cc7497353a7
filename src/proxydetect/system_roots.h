#pragma once

// The trust store an HTTPS request of ours checks servers against: the
// machine's own. On Linux that is libcurl's default (the distribution's
// bundle), or the bundle SSL_CERT_FILE names as for OpenSSL's own readers
// (a company's, a test's); on Windows, whose libcurl here has no bundle of
// its own, the system certificate store, which also holds the roots a
// company adds for its intercepting proxies.

#include <curl/curl.h>

namespace proxydetect {

void useSystemRoots(CURL* curl);
// The same for the TLS to an https proxy.
void useSystemRootsForProxy(CURL* curl);

}  // namespace proxydetect
