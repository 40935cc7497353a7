#pragma once

#include <string>

namespace client {

// Strips "http://" and then "https://" from cloudUrl and derives the
// service URL from the cloud's first label: scheme "://" label "." host.
void prependCloudNameToServerUrl();

struct CloudAndServiceUrl {
  std::string cloudUrl;
  std::string serviceUrl;
};

// The rule itself, on given texts.
CloudAndServiceUrl withCloudName(std::string cloud, std::string serviceUrl);

}  // namespace client
