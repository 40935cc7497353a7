/*
 * Runs a table of cloud names and service urls through withCloudName and checks both results. The
 * first label of the cloud name goes in front of the service host, and the service url loses its
 * path, query and fragment.
 */
#include "client/serverurl.h"

#include <gtest/gtest.h>

namespace client {
namespace {

TEST(ServerUrl, CloudNameRule) {
  struct Case {
    std::string cloud, service;
    std::string expectedCloud, expectedService;
  };
  const Case cases[] = {
      {"https://acme.cloud.example", "https://service.vantrel.example", "acme.cloud.example",
       "https://acme.service.vantrel.example"},
      {"http://https://acme.cloud.example", "https://service.vantrel.example", "acme.cloud.example",
       "https://acme.service.vantrel.example"},
      {"https://http://acme.cloud.example", "https://service.vantrel.example", "http://acme.cloud.example",
       "https://service.vantrel.example"},
      {"HTTPS://acme.cloud.example", "https://service.vantrel.example", "HTTPS://acme.cloud.example",
       "https://service.vantrel.example"},
      {"acme", "https://service.vantrel.example:8443/api?x=1#f", "acme", "https://acme.service.vantrel.example:8443"},
      {"10.1.2.3", "https://service.vantrel.example", "10.1.2.3", "https://service.vantrel.example"},
      {"acme.cloud.example:8080", "https://service.vantrel.example", "acme.cloud.example:8080",
       "https://service.vantrel.example"},
      {"acme.cloud.example/path", "https://service.vantrel.example", "acme.cloud.example/path",
       "https://acme.service.vantrel.example"},
      {"acme.cloud.example", "http://localhost:8080/some/path", "acme.cloud.example", "http://localhost:8080"},
      {"acme.cloud.example", "http://localhostname.example", "acme.cloud.example", "http://localhostname.example"},
  };
  for (const Case& c : cases) {
    const CloudAndServiceUrl urls = withCloudName(c.cloud, c.service);
    EXPECT_EQ(urls.cloudUrl, c.expectedCloud) << c.cloud << " " << c.service;
    EXPECT_EQ(urls.serviceUrl, c.expectedService) << c.cloud << " " << c.service;
  }
}

}  // namespace
}  // namespace client
