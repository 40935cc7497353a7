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

// A fixed proxy of the machine's settings, and its kind.
struct FixedProxy {
  ProxySettings proxy;
  bool socks = false;  // a SOCKS proxy ("socks=host:port"), which takes no HTTP CONNECT
  bool operator==(const FixedProxy&) const = default;
};

// The WinHTTP proxy from `netsh winhttp show proxy`: its "Proxy Server(s)"
// line read as parseProxyServer reads the Internet settings' value, with the
// "Bypass List" line in Bypass. None when the output has no such line (no
// WinHTTP proxy, or another language) or it names no proxy.
std::optional<FixedProxy> parseNetshOutput(std::string_view output);

// The fixed proxy from the Internet settings' "ProxyServer" value as Windows
// and browsers read it: entries split at ";", blanks around them dropped,
// empty ones skipped; "https=", "http=" and "socks=" entries (any case) and
// bare ones for every protocol; each "host", "host:port" or
// "scheme://host:port/". For our https service the https entry wins, then
// the http one, then a bare one, then a SOCKS one (the later of two alike).
// Entries for other protocols (ftp=) are skipped.
std::optional<FixedProxy> parseProxyServer(std::string_view value);

// A Windows bypass list ("ProxyOverride", netsh's "Bypass List"): entries
// split at ";", "," or blanks, as a no_proxy list that net::HostPatterns
// reads. "<local>" stays; "10.*" and "192.168.*" become the CIDR blocks
// they mean; a "http://" in front is dropped; "<-loopback>" (which only
// undoes a default we do not have) is left out.
std::string parseProxyBypass(std::string_view value);

// One entry of a FindProxyForURL answer: a proxy, or none for DIRECT.
using PacEntry = std::optional<ProxySettings>;

// The entries of a FindProxyForURL answer to try in order, up to the first
// DIRECT (nothing after it is ever reached). Keywords in any case, as
// browsers read them:
// - "PROXY host:port": an http proxy (Secure when it says https);
// - "HTTPS host:port": TLS to the proxy (port 443 when none is given);
// - "SOCKS5 host:port": socks5h, the proxy resolves names as browsers let
//   it, which a machine that needs the proxy often cannot;
// - "SOCKS host:port": SOCKS4 in browsers; spoken to as SOCKS5 (socks5),
//   which the common SOCKS servers also speak, rather than gone around;
//   both SOCKS kinds take port 1080 when none is given;
// - "DIRECT".
// Entries of other kinds (SOCKS4, QUIC) and without a host are skipped.
std::vector<PacEntry> parsePacAnswer(std::string_view answer);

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
