#include "client/version.h"

#include <curl/curl.h>
#include <libssh/libssh.h>
#include <openssl/crypto.h>

#include <boost/version.hpp>

#include "build_version.h"
#include "client/settings.h"

namespace client {

std::string buildCommit() { return VANTREL_BUILD_COMMIT; }

std::string versionLine() {
  return "Vantrel Connect " + VERSION + " (" + VANTREL_BUILD_COMMIT + ", " + VANTREL_BUILD_DATE + ", " +
         VANTREL_BUILD_PLATFORM + ")";
}

std::string libraryVersions() {
  // Boost is header-only here: its version is the one compiled in.
  constexpr int boostMajor = BOOST_VERSION / 100000;
  constexpr int boostMinor = BOOST_VERSION / 100 % 1000;
  constexpr int boostPatch = BOOST_VERSION % 100;
  return std::string("OpenSSL: ") + OpenSSL_version(OPENSSL_VERSION) + "\n" + "libssh: " + ssh_version(0) + "\n" +
         "libcurl: " + curl_version_info(CURLVERSION_NOW)->version + "\n" + "Boost: " + std::to_string(boostMajor) +
         "." + std::to_string(boostMinor) + "." + std::to_string(boostPatch) + "\n";
}

}  // namespace client
