// libFuzzer target: the input read by the three readings of a proxy URL.
// What reads names an http or https proxy (the variable also a SOCKS5 one)
// with a host, whose address writes back to a host and port that read the
// same, and whose credentials appear
// in the Basic authorization exactly when the URL has user information.
// Error texts never show the password.

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "asio/host_port.h"
#include "asio/proxy_url.h"
#include "components/base64.h"
#include "support/fuzz_check.h"

namespace {

void check(const common::Error& error, const net::ProxyURL& url, bool socksToo) {
  if (error) return;
  const bool socks = url.scheme == "socks5" || url.scheme == "socks5h";
  FUZZ_CHECK(url.scheme == "http" || url.scheme == "https" || (socks && socksToo));
  FUZZ_CHECK(!url.host.empty());
  net::HostPort address;
  FUZZ_CHECK(!net::parseHostPort(url.hostPort(), address));
  FUZZ_CHECK(address.Host == url.host && address.Port == url.port);
  const std::string authorization = url.basicAuthorization();
  FUZZ_CHECK(url.hasUser == !authorization.empty());
  if (url.hasUser) {
    const auto [credentials, fault] = components::decodeBase64Strict(authorization.substr(6));
    FUZZ_CHECK(!fault && credentials == url.user + ":" + url.password);
  }
}

// The password as the input writes it, between the user information's
// first ":" and the last "@", when it occurs nowhere else in the input and
// holds none of ":x@" (with them, the "user:xxxxx@" shown in its place
// could spell it again).
std::string_view writtenPassword(std::string_view input) {
  const std::size_t scheme = input.find("://");
  const std::size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  const std::size_t at = input.rfind('@');
  const std::size_t colon = input.find(':', start);
  if (at == std::string_view::npos || colon == std::string_view::npos || colon > at) return {};
  const std::string_view password = input.substr(colon + 1, at - colon - 1);
  if (password.size() < 6 || password.find_first_of(":x@") != std::string_view::npos) return {};
  if (input.find(password) != colon + 1 || input.rfind(password) != colon + 1) return {};
  return password;
}

// Looked for in the value an error names ("... address <value>"); other
// errors name only the scheme.
void checkHidden(const common::Error& error, std::string_view password) {
  if (!error || password.empty()) return;
  std::string_view named = *error;
  const std::size_t words = named.find("address ");
  if (words == std::string_view::npos) return;
  named.remove_prefix(words + 8);
  FUZZ_CHECK(named.find(password) == std::string_view::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  net::ProxyURL asURL;
  const common::Error urlError = net::parseProxyURL(input, asURL);
  check(urlError, asURL, false);
  net::ProxyURL asVariable;
  const common::Error variableError = net::parseProxyVariable(input, asVariable);
  check(variableError, asVariable, true);
  net::ProxyURL asValue;
  const common::Error valueError = net::parseProxyValue(input, asValue);
  check(valueError, asValue, false);
  const std::string_view password = writtenPassword(input);
  for (const auto* error : {&urlError, &variableError, &valueError}) checkHidden(*error, password);
  // A variable with a scheme and no blanks around it is read as the URL it
  // is, SOCKS5 aside, which only the variable takes.
  const bool blankEnds = !input.empty() && (std::isspace(static_cast<unsigned char>(input.front())) != 0 ||
                                            std::isspace(static_cast<unsigned char>(input.back())) != 0);
  const bool socks = !variableError && asVariable.scheme.starts_with("socks");
  if (input.find("://") != std::string_view::npos && !blankEnds && !socks) {
    FUZZ_CHECK(urlError.has_value() == variableError.has_value());
    if (!urlError) {
      FUZZ_CHECK(asURL.hostPort() == asVariable.hostPort() && asURL.scheme == asVariable.scheme);
      FUZZ_CHECK(asURL.basicAuthorization() == asVariable.basicAuthorization());
    }
  }
  return 0;
}
