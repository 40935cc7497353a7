#pragma once

// The address the status endpoint listens on, as the user writes it:
// "ip:port", "[ipv6]:port", or just ":port" or "port" for 127.0.0.1.

#include <string>
#include <string_view>
#include <utility>

#include "common/error.h"

namespace status {

struct ListenAddress {
  std::string Host;  // an IP address in text form
  unsigned short Port = 0;
};

inline constexpr const char* defaultStatusHost = "127.0.0.1";

std::pair<ListenAddress, common::Error> parseListenAddress(std::string_view text);

}  // namespace status
