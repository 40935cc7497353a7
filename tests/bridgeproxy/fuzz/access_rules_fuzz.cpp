// libFuzzer target: allow and deny lists (the input's first two lines) and a
// device's target host and port (the next two) judged by the access rules.
// An address in any spelling is judged as the address: the resolver's own
// reading of numeric IPv4 spellings is the reference.

#include <arpa/inet.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "asio/host_port.h"
#include "bridgeproxy/access_rules.h"
#include "support/fuzz_check.h"

namespace {

namespace ip = boost::asio::ip;

std::string nextLine(std::string_view& input) {
  auto end = input.find('\n');
  std::string line(input.substr(0, end));
  input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);
  return line;
}

std::string upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; });
  return text;
}

void checkLiteral(const std::string& host) {
  const auto address = bridgeproxy::addressLiteral(host);
  if (address) FUZZ_CHECK(bridgeproxy::addressLiteral(address->to_string()) == address);
  // inet_aton stops at a blank and reads no trailing dot; the rest must agree.
  constexpr std::string_view stops(" \t\n\v\f\r\0", 7);
  if (host.empty() || host.ends_with('.') || host.find_first_of(stops) != std::string::npos) return;
  in_addr system{};
  if (::inet_aton(host.c_str(), &system) != 0) {
    FUZZ_CHECK(address && address->is_v4() && address->to_v4().to_uint() == ntohl(system.s_addr));
  } else if (address) {
    FUZZ_CHECK(address->is_v6());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string allow = nextLine(input);
  const std::string deny = nextLine(input);
  const std::string host = nextLine(input);
  std::uint16_t port = 80;
  net::parsePort(nextLine(input), port);

  checkLiteral(host);
  bridgeproxy::AccessRules rules;
  if (rules.read(allow, deny)) return 0;
  bool allowedByName = false;
  const bool refused = rules.refusesName(host, port, allowedByName).has_value();
  bool allowedUpper = false;
  FUZZ_CHECK(rules.refusesName(upper(host), port, allowedUpper).has_value() == refused);
  FUZZ_CHECK(allowedUpper == allowedByName);
  // A literal is judged as the address it names.
  if (const auto address = bridgeproxy::addressLiteral(host)) {
    bool ignored = false;
    FUZZ_CHECK(rules.refusesName(address->to_string(), port, ignored).has_value() == refused);
  }
  return 0;
}
