#include "client/serverurl.h"

#include <boost/url/parse.hpp>

#include "client/settings.h"
#include "client/validation.h"

namespace client {

namespace {

void removePrefix(std::string& text, std::string_view prefix) {
  if (text.rfind(prefix, 0) == 0) text.erase(0, prefix.size());
}

}  // namespace

CloudAndServiceUrl withCloudName(std::string cloud, std::string serviceUrl) {
  removePrefix(cloud, "http://");
  removePrefix(cloud, "https://");
  CloudAndServiceUrl result{cloud, serviceUrl};

  // A cloud name is a reference without a scheme; "name:port" is not one
  // (a first path segment with a colon).
  if (!boost::urls::parse_relative_ref(cloud)) return result;
  if (isIpAddress(cloud)) return result;
  const std::string label = cloud.substr(0, cloud.find('.'));

  const auto service = boost::urls::parse_uri(serviceUrl);
  if (!service) return result;  // a build fault; the URL stays as built
  const std::string scheme(service->scheme());
  const std::string hostAndPort(service->encoded_host_and_port());
  if (hostAndPort.rfind("localhost", 0) == 0) {
    result.serviceUrl = scheme + "://" + hostAndPort;
  } else {
    result.serviceUrl = scheme + "://" + label + "." + hostAndPort;
  }
  return result;
}

void prependCloudNameToServerUrl() {
  CloudAndServiceUrl urls = withCloudName(cloudUrl, KELVO_SERVER_URL);
  cloudUrl = std::move(urls.cloudUrl);
  KELVO_SERVER_URL = std::move(urls.serviceUrl);
}

}  // namespace client
