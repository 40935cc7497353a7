#include "proxydetect/parsing.h"

#include <algorithm>
#include <cctype>

#include "asio/host_port.h"
#include "asio/proxy_url.h"

namespace proxydetect {

namespace {

std::string removeAll(std::string text, std::string_view what) {
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at)) {
    text.erase(at, what.size());
  }
  return text;
}

bool contains(std::string_view text, std::string_view what) { return text.find(what) != std::string_view::npos; }

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  while (true) {
    auto cut = text.find(separator);
    pieces.push_back(text.substr(0, cut));
    if (cut == std::string_view::npos) return pieces;
    text.remove_prefix(cut + 1);
  }
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

std::string lower(std::string_view text) {
  std::string result(text);
  std::transform(result.begin(), result.end(), result.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return result;
}

// What follows "://" up to the path, without user information.
std::string_view urlAuthority(std::string_view url) {
  auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return {};
  auto authority = url.substr(scheme + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  return authority;
}

}  // namespace

std::optional<ProxySettings> splitProxyAddress(std::string_view text, bool secure) {
  std::string_view host;
  std::vector<std::string_view> rest;
  if (text.starts_with('[')) {
    // An IPv6 literal keeps its brackets: every user of ProxyIp writes
    // ProxyIp ":" ProxyPort.
    auto close = text.find(']');
    if (close == std::string_view::npos || close == 1) return std::nullopt;
    host = text.substr(0, close + 1);
    auto after = text.substr(close + 1);
    if (after.starts_with(':')) rest = split(after.substr(1), ':');
  } else {
    auto pieces = split(text, ':');
    host = pieces[0];
    rest.assign(pieces.begin() + 1, pieces.end());
  }
  if (host.empty()) return std::nullopt;
  ProxySettings settings;
  settings.ProxyIp = std::string(host);
  // "host:" names no port either; libcurl would pick 1080 for an empty one.
  settings.ProxyPort = rest.empty() || rest[0].empty() ? std::string(defaultProxyPort) : std::string(rest[0]);
  settings.Secure = secure;
  return settings;
}

std::optional<ProxySettings> parseNetshOutput(std::string_view output) {
  constexpr std::string_view label = "Proxy Server(s)";
  auto at = output.find(label);
  if (at == std::string_view::npos) return std::nullopt;
  auto line = output.substr(at);
  line = line.substr(0, line.find_first_of("\r\n"));
  std::string value = removeAll(std::string(line), "Proxy Server(s) :  ");
  // A per-protocol list has the same form as the Internet settings' value.
  if (contains(value, "=") || contains(value, ";")) return parseProxyServer(value);
  return splitProxyAddress(value, false);
}

std::optional<ProxySettings> parseProxyServer(std::string_view value) {
  if (contains(value, ";")) {
    std::optional<ProxySettings> httpsCandidate;
    std::optional<ProxySettings> httpCandidate;
    for (auto entry : split(value, ';')) {
      if (contains(entry, "https")) {
        if (auto found = splitProxyAddress(removeAll(std::string(entry), "https="), true)) httpsCandidate = found;
      } else if (contains(entry, "http=")) {
        if (auto found = splitProxyAddress(removeAll(std::string(entry), "http="), false)) httpCandidate = found;
      }
    }
    return httpsCandidate ? httpsCandidate : httpCandidate;
  }
  if (contains(value, "=")) {
    bool secure = contains(value, "https=");
    return splitProxyAddress(removeAll(removeAll(std::string(value), "https="), "http="), secure);
  }
  return splitProxyAddress(value, false);
}

std::optional<ProxySettings> parsePacAnswer(std::string_view answer) {
  if (contains(answer, "DIRECT")) return std::nullopt;
  for (auto entry : split(answer, ';')) {
    entry = trim(entry);
    std::string rest;
    bool secureKind = false;
    if (entry.starts_with("PROXY ")) {
      rest = removeAll(std::string(entry), "PROXY ");
    } else if (entry.starts_with("HTTPS ")) {
      // The proxy is still spoken to over plain TCP; the kind only marks it
      // as the https proxy.
      rest = std::string(entry.substr(6));
      secureKind = true;
    } else {
      continue;  // SOCKS and unknown kinds cannot carry our traffic
    }
    bool secure = secureKind || contains(rest, "https");
    rest = removeAll(removeAll(rest, "http://"), "https://");
    if (auto found = splitProxyAddress(trim(rest), secure)) return found;
  }
  return std::nullopt;
}

std::string proxyUrlScheme(std::string_view value) {
  value = trim(value);
  auto scheme = value.find("://");
  return scheme == std::string_view::npos ? std::string() : lower(value.substr(0, scheme));
}

std::optional<ProxySettings> parseEnvironmentProxy(std::string_view value) {
  net::ProxyURL url;
  if (net::parseProxyVariable(value, url)) return std::nullopt;
  ProxySettings settings;
  settings.ProxyIp = net::bracketedHost(url.host);  // every user writes ProxyIp ":" ProxyPort
  settings.ProxyPort = std::to_string(url.port);
  settings.Username = url.user;
  settings.Password = url.password;
  settings.Secure = false;
  settings.Scheme = url.scheme;
  return settings;
}

std::string parseGsettingsString(std::string_view output) {
  output = trim(output);
  if (output.size() < 2 || output.front() != '\'' || output.back() != '\'') return std::string(output);
  output = output.substr(1, output.size() - 2);
  std::string text;
  for (std::size_t i = 0; i < output.size(); ++i) {
    if (output[i] == '\\' && i + 1 < output.size()) ++i;
    text += output[i];
  }
  return text;
}

std::string parseGsettingsNumber(std::string_view output) {
  output = trim(output);
  // Typed output such as "uint32 3128" carries the type first.
  if (auto blank = output.rfind(' '); blank != std::string_view::npos) output.remove_prefix(blank + 1);
  return std::string(output);
}

std::vector<std::string> parseGsettingsList(std::string_view output) {
  std::vector<std::string> items;
  for (std::size_t i = 0; i < output.size(); ++i) {
    if (output[i] != '\'') continue;
    std::string item;
    for (++i; i < output.size() && output[i] != '\''; ++i) {
      if (output[i] == '\\' && i + 1 < output.size()) ++i;
      item += output[i];
    }
    items.push_back(item);
  }
  return items;
}

std::string urlHost(std::string_view url) {
  auto authority = urlAuthority(url);
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    return close == std::string_view::npos ? std::string() : std::string(authority.substr(1, close - 1));
  }
  return std::string(authority.substr(0, authority.find(':')));
}

std::optional<std::uint16_t> urlPort(std::string_view url) {
  const std::string scheme = proxyUrlScheme(url);
  const std::uint16_t schemePort = scheme == "https" ? 443 : scheme == "http" ? 80 : 0;
  net::HostPort address;
  if (net::parseHostPort(urlAuthority(url), schemePort, address)) return std::nullopt;
  if (address.Port == 0 && !net::namesPort(urlAuthority(url))) return std::nullopt;
  return address.Port;
}

}  // namespace proxydetect
