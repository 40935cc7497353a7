/*
 * Defines the build-time settings and picks the platform name and the development endpoint.
 */
#include "client/settings.h"

#include <cstdlib>

namespace client {

std::string KELVO_SERVER_URL = VANTREL_BUILD_SERVER_URL;
const std::string VERSION = VANTREL_VERSION;

std::string OS;

std::string buildPlatformName() {
#if defined(_WIN32)
  return "Windows";
#elif defined(__APPLE__)
  return "macOS";
#else
  return "Linux";
#endif
}

std::string developmentServerUrl() {
  // A variable that is set but empty counts as unset and gives the local default.
  if (const char* url = std::getenv("VANTREL_DEV_SERVICE_URL"); url != nullptr && *url != '\0') {
    return url;
  }
  return "http://localhost:18080";
}

}  // namespace client
