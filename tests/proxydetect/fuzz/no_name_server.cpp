// The PAC engine's lookups for the fuzz target: IPv4 literals are
// themselves, every name resolves to nothing. A fuzzed script never reaches
// a name server, and the target needs no event loop (whose coroutines
// clang 14 cannot compile with the fuzz instrumentation).

#include <boost/asio/ip/address_v4.hpp>

#include "proxydetect/pac_engine.h"

namespace proxydetect {

std::optional<std::string> resolveIPv4(const std::string& name, std::chrono::steady_clock::time_point) {
  boost::system::error_code error;
  const auto address = boost::asio::ip::make_address_v4(name, error);
  if (error) return std::nullopt;
  return address.to_string();
}

std::string myIPv4Address(std::chrono::steady_clock::time_point) { return "127.0.0.1"; }

}  // namespace proxydetect
