// libFuzzer target: the upstream proxy settings of the environment. The
// input's lines are the proxy value, the no_proxy list, and the target host
// and port of a request.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "bridgeproxy/proxy_environment.h"
#include "support/fuzz_check.h"

namespace {

std::string nextLine(std::string_view& input) {
  auto end = input.find('\n');
  std::string line(input.substr(0, end));
  input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);
  return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string value = nextLine(input);
  const std::string noProxy = nextLine(input);
  const std::string host = nextLine(input);
  const std::string port = nextLine(input);

  bridgeproxy::ProxyURL parsed;
  const bool usable = !net::parseProxyValue(value, parsed);
  if (usable) {
    FUZZ_CHECK(parsed.scheme == "http" || parsed.scheme == "https");
    FUZZ_CHECK(!parsed.host.empty());
    FUZZ_CHECK(parsed.hasUser == !parsed.basicAuthorization().empty());
    const std::string hostPort = parsed.hostPort();
    FUZZ_CHECK(hostPort.ends_with(":" + std::to_string(parsed.port)));
  }

  for (const char* scheme : {"http", "https"}) {
    bridgeproxy::ProxyEnvironment environment(value, value, noProxy);
    std::optional<bridgeproxy::ProxyURL> proxy;
    const bool failed = environment.proxyFor(scheme, host, port, proxy).has_value();
    // The environment uses the value exactly as parseProxyValue reads it.
    if (failed) FUZZ_CHECK(!usable && !proxy);
    if (proxy) {
      FUZZ_CHECK(usable);
      FUZZ_CHECK(proxy->hostPort() == parsed.hostPort());
      FUZZ_CHECK(proxy->basicAuthorization() == parsed.basicAuthorization());
    }
  }
  return 0;
}
