/*
 * Checks that the development service address follows an environment variable and falls back to a
 * local default when that is unset or empty, and pins the version and platform texts.
 */
#include "client/settings.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace client {
namespace {

TEST(Settings, DevelopmentEndpointCanBeMovedByTheEnvironment) {
  const char* saved = std::getenv("VANTREL_DEV_SERVICE_URL");
  // Copied at once, because the calls below can invalidate the pointer that getenv returned.
  const std::string previous = saved != nullptr ? saved : "";

  ::unsetenv("VANTREL_DEV_SERVICE_URL");
  EXPECT_EQ(developmentServerUrl(), "http://localhost:18080");
  ::setenv("VANTREL_DEV_SERVICE_URL", "", 1);
  EXPECT_EQ(developmentServerUrl(), "http://localhost:18080");
  ::setenv("VANTREL_DEV_SERVICE_URL", "http://127.0.0.1:40123", 1);
  EXPECT_EQ(developmentServerUrl(), "http://127.0.0.1:40123");

  if (saved != nullptr) {
    ::setenv("VANTREL_DEV_SERVICE_URL", previous.c_str(), 1);
  } else {
    ::unsetenv("VANTREL_DEV_SERVICE_URL");
  }
}

TEST(Settings, BuildValues) {
  EXPECT_EQ(VERSION, "18.6.1");
  EXPECT_EQ(buildPlatformName(), "Linux");
}

}  // namespace
}  // namespace client
