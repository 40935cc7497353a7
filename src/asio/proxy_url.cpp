#include "asio/proxy_url.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <optional>

#include "asio/host_port.h"
#include "components/base64.h"

namespace net {

namespace urls = boost::urls;

namespace {

std::string lowered(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

// The value as error texts may show it: they reach the log and the devices'
// answers, so a password in it is replaced. Taken from the text itself, as
// it may not parse: what lies between the scheme (or the start) and the
// last "@" is user information, and after its first ":" the password.
std::string shown(std::string_view text) {
  const std::size_t scheme = text.find("://");
  const std::size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  const std::size_t at = text.rfind('@');
  if (at == std::string_view::npos || at < start) return std::string(text);
  const std::size_t colon = text.find(':', start);
  if (colon == std::string_view::npos || colon > at) return std::string(text);
  return std::string(text.substr(0, colon + 1)) + "xxxxx" + std::string(text.substr(at));
}

// A URL with an authority, or none. Boost.URL 1.81 also takes a path that
// does not start with "/" after the authority ("http://h:x1" as host "h",
// empty port, path "x1"); RFC 3986 does not, nor do we.
std::optional<urls::url_view> withAuthority(std::string_view text, bool schemeRequired) {
  auto parsed = schemeRequired ? urls::parse_uri(text) : urls::parse_uri_reference(text);
  if (!parsed || !parsed->has_authority()) return std::nullopt;
  if (!parsed->encoded_path().empty() && !parsed->encoded_path().starts_with('/')) return std::nullopt;
  return *parsed;
}

// A name's percent-escapes may decode to a delimiter ("%5d" is "]", "%2F"
// is "/"), or to a blank or control character, which no host name holds.
bool holdsNoDelimiter(const urls::url_view& url, std::string_view host) {
  if (url.host_type() != urls::host_type::name) return true;
  return std::none_of(host.begin(), host.end(), [](char c) {
    return std::string_view(":/[]@?#%\\").find(c) != std::string_view::npos ||
           std::isspace(static_cast<unsigned char>(c)) || std::iscntrl(static_cast<unsigned char>(c));
  });
}

// The proxies a reader speaks: HTTP ones always; SOCKS5 ("socks5h": names
// resolved by the proxy) only for the client's own traffic.
enum class Kinds { Http, HttpAndSocks };

std::uint16_t schemePort(const std::string& scheme) {
  if (scheme == "https") return 443;
  return scheme.starts_with("socks") ? 1080 : 80;
}

common::Error fromURL(const urls::url_view& url, std::string_view text, ProxyURL& out, Kinds kinds = Kinds::Http) {
  ProxyURL proxy;
  proxy.scheme = url.has_scheme() ? lowered(url.scheme()) : "http";
  const bool socks = proxy.scheme == "socks5" || proxy.scheme == "socks5h";
  if (proxy.scheme != "http" && proxy.scheme != "https" && !(socks && kinds == Kinds::HttpAndSocks)) {
    return "proxy: unknown scheme: " + proxy.scheme;
  }
  proxy.host = url.host_address();
  if (proxy.host.empty() || !holdsNoDelimiter(url, proxy.host)) return "invalid proxy address " + shown(text);
  proxy.port = schemePort(proxy.scheme);
  if (url.has_port() && !url.port().empty() && parsePort(url.port(), proxy.port)) {
    return "invalid port in proxy address " + shown(text);
  }
  if (url.has_userinfo()) {
    proxy.hasUser = true;
    proxy.user = url.user();
    proxy.password = url.password();
  }
  out = std::move(proxy);
  return common::NoError;
}

}  // namespace

std::string ProxyURL::hostPort() const { return HostPort{host, port}.String(); }

std::string ProxyURL::basicAuthorization() const {
  return hasUser ? "Basic " + components::encodeBase64(user + ":" + password) : std::string();
}

common::Error parseProxyURL(std::string_view text, ProxyURL& out) {
  auto parsed = withAuthority(text, false);
  if (!parsed) return "invalid proxy address " + shown(text);
  return fromURL(*parsed, text, out);
}

common::Error parseProxyVariable(std::string_view value, ProxyURL& out) {
  value = trimmed(value);
  if (value.find("://") != std::string_view::npos) {
    auto parsed = withAuthority(value, false);
    if (!parsed) return "invalid proxy address " + shown(value);
    return fromURL(*parsed, value, out, Kinds::HttpAndSocks);
  }
  // "//" makes the value an authority: without it "proxy.corp:3128" would be a scheme and a path.
  const std::string authority = "//" + std::string(value);
  auto parsed = withAuthority(authority, false);
  if (!parsed) return "invalid proxy address " + shown(value);
  return fromURL(*parsed, value, out);
}

common::Error parseProxyValue(std::string_view value, ProxyURL& out) {
  value = trimmed(value);
  auto parsed = withAuthority(value, true);
  if (parsed && lowered(parsed->scheme()).starts_with("http")) return fromURL(*parsed, value, out);
  const std::string withScheme = "http://" + std::string(value);
  parsed = withAuthority(withScheme, true);
  if (!parsed) return "invalid proxy address " + shown(value);
  return fromURL(*parsed, value, out);
}

ProxyVariable proxyVariable(std::string_view upperName) {
  const std::string upper(upperName);
  if (const char* value = std::getenv(upper.c_str()); value != nullptr && *value != '\0') return {upper, value};
  const std::string lower = lowered(upperName);
  if (const char* value = std::getenv(lower.c_str()); value != nullptr && *value != '\0') return {lower, value};
  return {upper, ""};
}

}  // namespace net
