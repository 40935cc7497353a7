#pragma once

// The trust store an HTTPS request of ours checks servers against: the
// machine's own. On Linux that is libcurl's default (the distribution's
// bundle); on Windows, whose libcurl here has no bundle of its own, the
// system certificate store, which also holds the roots a company adds for
// its intercepting proxies.

#include <curl/curl.h>

namespace proxydetect {

void useSystemRoots(CURL* curl);

}  // namespace proxydetect
