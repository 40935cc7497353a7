// libFuzzer target: the input is read by every reader of proxy texts. A
// proxy found names a host no longer than the text it came from; only a
// proxy variable's URL brings credentials, and only those the text holds.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "asio/host_patterns.h"
#include "proxydetect/parsing.h"
#include "support/fuzz_check.h"

namespace {

using proxydetect::ProxySettings;

void checkProxy(const std::optional<ProxySettings>& proxy, std::string_view text, bool mayCarryCredentials = false) {
  if (!proxy) return;
  FUZZ_CHECK(!proxy->ProxyIp.empty());
  // An IPv6 literal gets brackets; "%xx" escapes only shorten a host.
  FUZZ_CHECK(proxy->ProxyIp.size() <= text.size() + 2);
  FUZZ_CHECK(!proxy->ProxyPort.empty());
  if (!mayCarryCredentials) FUZZ_CHECK(proxy->Username.empty() && proxy->Password.empty());
  FUZZ_CHECK(proxy->Username.size() + proxy->Password.size() <= text.size());
  if (!proxy->Username.empty() || !proxy->Password.empty()) FUZZ_CHECK(text.find('@') != std::string_view::npos);
  // Only kinds the client speaks.
  const std::string& scheme = proxy->Scheme;
  FUZZ_CHECK(scheme == "http" || scheme == "https" || scheme == "socks5" || scheme == "socks5h");
}

void checkFixed(const std::optional<proxydetect::FixedProxy>& found, std::string_view text) {
  if (found) checkProxy(found->proxy, text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);

  checkFixed(proxydetect::parseNetshOutput(input), input);
  checkFixed(proxydetect::parseProxyServer(input), input);

  // A Windows bypass list as a no_proxy list: one entry per piece, each no
  // longer than a CIDR block written for "1.*".
  const std::string bypass = proxydetect::parseProxyBypass(input);
  FUZZ_CHECK(bypass.find_first_of("; \t\r\n") == std::string::npos);
  FUZZ_CHECK(bypass.size() <= 4 * input.size());
  (void)net::HostPatterns::parse(bypass).matches(input, 443);
  checkProxy(proxydetect::parseEnvironmentProxy(input), input, true);
  checkProxy(proxydetect::splitProxyAddress(input, false), input);
  // A PAC answer: at most one entry per ";"-separated piece, and a DIRECT
  // only as the last one.
  const auto entries = proxydetect::parsePacAnswer(input);
  FUZZ_CHECK(entries.size() <= static_cast<std::size_t>(std::count(input.begin(), input.end(), ';')) + 1);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    checkProxy(entries[i], input);
    if (!entries[i]) FUZZ_CHECK(i + 1 == entries.size());
  }

  // A no_proxy list, and the host and port of a URL matched against it.
  const net::HostPatterns direct = net::HostPatterns::parse(input);
  const std::string host = proxydetect::urlHost(input);
  FUZZ_CHECK(host.size() <= input.size());
  const auto port = proxydetect::urlPort(input);
  (void)direct.matches(host, port);
  (void)direct.matches(input, port);
  if (!host.empty() && host != ".") FUZZ_CHECK(net::HostPatterns::parse("*").matches(host, port));

  FUZZ_CHECK(proxydetect::parseGsettingsString(input).size() <= input.size());
  FUZZ_CHECK(proxydetect::parseGsettingsNumber(input).size() <= input.size());
  std::size_t listed = 0;
  for (const std::string& item : proxydetect::parseGsettingsList(input)) listed += item.size();
  FUZZ_CHECK(listed <= input.size());
  return 0;
}
