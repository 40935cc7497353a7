#pragma once

// Pure readers of the texts that name a machine's proxy: the output of
// `netsh winhttp show proxy`, the Internet settings' "ProxyServer" value,
// a PAC answer, the conventional proxy environment variables and the
// desktop settings printed by `gsettings`. They run on every platform.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proxydetect/proxysettings.h"

namespace proxydetect {

// The port assumed for a proxy named without one (the conventional port of
// a plain HTTP proxy).
inline constexpr std::string_view defaultProxyPort = "80";

// Splits "host:port" at every ":" into ProxyIp (first piece) and ProxyPort
// (second piece, defaultProxyPort when there is none or it is empty). An
// IPv6 literal "[2001:db8::1]:3128" keeps its brackets in ProxyIp. None when
// the host is empty.
std::optional<ProxySettings> splitProxyAddress(std::string_view text, bool secure);

// The WinHTTP proxy from `netsh winhttp show proxy`; none when the output has
// no "Proxy Server(s)" line (no WinHTTP proxy, or another language).
std::optional<ProxySettings> parseNetshOutput(std::string_view output);

// The fixed proxy from the "ProxyServer" value: a list "http=a:1;https=b:2",
// one entry "https=b:2", or a plain "host:port".
std::optional<ProxySettings> parseProxyServer(std::string_view value);

// A FindProxyForURL answer; none when it says "DIRECT" anywhere or names no
// usable proxy. Of several entries the first PROXY (or HTTPS) one is taken.
std::optional<ProxySettings> parsePacAnswer(std::string_view answer);

// A proxy environment variable's value such as "http://user:pw@proxy:3128/"
// or "proxy:3128" (net::parseProxyVariable reads it): the credentials are
// kept, percent-decoded; an IPv6 literal keeps its brackets; the scheme
// (http, https: TLS to the proxy, socks5, socks5h) is the record's Scheme.
// None for another scheme and for a value that does not read.
std::optional<ProxySettings> parseEnvironmentProxy(std::string_view value);

// The scheme of a proxy variable's value in lower case ("socks5" for
// "SOCKS5://host:1080"); empty when the value names none.
std::string proxyUrlScheme(std::string_view value);

// Values as `gsettings get` prints them: a quoted string ('text'), an integer
// (3128) and a string array (['a', 'b'] or @as []).
std::string parseGsettingsString(std::string_view output);
std::string parseGsettingsNumber(std::string_view output);
std::vector<std::string> parseGsettingsList(std::string_view output);

// The host of a URL ("https://user@host:8443/path" -> "host"); empty when
// there is none.
std::string urlHost(std::string_view url);

// The port of a URL: its own, else 443 for https and 80 for http (any case);
// none for another scheme without one, or a port that does not read.
std::optional<std::uint16_t> urlPort(std::string_view url);

}  // namespace proxydetect
