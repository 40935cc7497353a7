#include "proxydetect/parsing.h"

#include <algorithm>
#include <cctype>

#include "asio/host_port.h"
#include "asio/proxy_url.h"

namespace proxydetect {

namespace {

// The search resumes where the text was cut, so a match formed across the cut stays: removing "ab"
// from "aabb" leaves "ab". An empty `what` would match forever.
std::string removeAll(std::string text, std::string_view what) {
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at)) {
    text.erase(at, what.size());
  }
  return text;
}

bool contains(std::string_view text, std::string_view what) { return text.find(what) != std::string_view::npos; }

// Gives at least one piece, even for empty text, so callers may use the first without a check.
// Empty pieces are kept: "a::b" gives "a", "" and "b".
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
  // Pieces after the port are dropped, and the port is not checked to be a number: "a:1:2" gives
  // host "a" and port "1".
  if (host.empty()) return std::nullopt;
  ProxySettings settings;
  settings.ProxyIp = std::string(host);
  // "host:" names no port either; libcurl would pick 1080 for an empty one.
  settings.ProxyPort = rest.empty() || rest[0].empty() ? std::string(defaultProxyPort) : std::string(rest[0]);
  settings.Secure = secure;
  return settings;
}

namespace {

// The value after a netsh label ("    Bypass List     :  <local>"), blanks
// dropped; none without the label.
std::optional<std::string_view> netshValue(std::string_view output, std::string_view label) {
  auto at = output.find(label);
  if (at == std::string_view::npos) return std::nullopt;
  auto line = output.substr(at + label.size());
  line = line.substr(0, line.find_first_of("\r\n"));
  line = trim(line);
  if (line.starts_with(':')) line.remove_prefix(1);
  return trim(line);
}

bool isSocksScheme(std::string_view scheme) { return scheme.starts_with("socks"); }

struct Entry {
  enum class Slot { Https, Http, Bare, Socks, None };
  Slot slot = Slot::None;
  std::optional<ProxySettings> proxy;
};

// One "ProxyServer" entry, trimmed and not empty.
Entry readProxyEntry(std::string_view entry) {
  Entry read;
  std::string_view address = entry;
  read.slot = Entry::Slot::Bare;
  if (auto equals = entry.find('='); equals != std::string_view::npos) {
    const std::string protocol = lower(trim(entry.substr(0, equals)));
    address = trim(entry.substr(equals + 1));
    read.slot = protocol == "https"   ? Entry::Slot::Https
                : protocol == "http"  ? Entry::Slot::Http
                : protocol == "socks" ? Entry::Slot::Socks
                                      : Entry::Slot::None;
    if (read.slot == Entry::Slot::None) return read;
  }
  if (const std::string scheme = proxyUrlScheme(address); !scheme.empty()) {
    if (isSocksScheme(scheme)) {
      read.slot = Entry::Slot::Socks;
    } else if (scheme != "http" && scheme != "https") {
      read.slot = Entry::Slot::None;
      return read;
    }
    address.remove_prefix(address.find("://") + 3);
  }
  address = address.substr(0, address.find_first_of("/?#"));
  // Windows takes no credentials here; what stands before an "@" is no host.
  if (auto at = address.rfind('@'); at != std::string_view::npos) address.remove_prefix(at + 1);
  read.proxy = splitProxyAddress(address, read.slot == Entry::Slot::Https);
  return read;
}

// "10.*", "192.168.*.*": the block the leading numbers name, else none.
std::optional<std::string> ipv4Wildcard(std::string_view entry) {
  const auto parts = split(entry, '.');
  std::size_t numbers = 0;
  while (numbers < parts.size() && !parts[numbers].empty() && parts[numbers].size() <= 3 &&
         parts[numbers].find_first_not_of("0123456789") == std::string_view::npos &&
         std::stoi(std::string(parts[numbers])) <= 255) {
    ++numbers;
  }
  if (numbers == 0 || numbers == parts.size() || parts.size() > 4) return std::nullopt;
  for (std::size_t i = numbers; i < parts.size(); ++i) {
    if (parts[i] != "*") return std::nullopt;
  }
  std::string block;
  for (std::size_t i = 0; i < 4; ++i) block += (i ? "." : "") + (i < numbers ? std::string(parts[i]) : "0");
  return block + "/" + std::to_string(8 * numbers);
}

}  // namespace

std::optional<FixedProxy> parseNetshOutput(std::string_view output) {
  auto servers = netshValue(output, "Proxy Server(s)");
  if (!servers) return std::nullopt;
  auto found = parseProxyServer(*servers);
  const auto bypass = netshValue(output, "Bypass List");
  if (found && bypass && *bypass != "(none)") found->proxy.Bypass = parseProxyBypass(*bypass);
  return found;
}

std::optional<FixedProxy> parseProxyServer(std::string_view value) {
  std::optional<ProxySettings> slots[4];
  for (auto piece : split(value, ';')) {
    piece = trim(piece);
    if (piece.empty()) continue;
    Entry entry = readProxyEntry(piece);
    if (entry.slot != Entry::Slot::None && entry.proxy) slots[static_cast<int>(entry.slot)] = entry.proxy;
  }
  for (int slot = 0; slot < 4; ++slot) {
    if (slots[slot]) return FixedProxy{*slots[slot], slot == static_cast<int>(Entry::Slot::Socks)};
  }
  return std::nullopt;
}

std::string parseProxyBypass(std::string_view value) {
  std::string list;
  std::string_view rest = value;
  while (!rest.empty()) {
    const auto cut = rest.find_first_of("; ,\t\r\n");
    std::string_view entry = rest.substr(0, cut);
    rest.remove_prefix(cut == std::string_view::npos ? rest.size() : cut + 1);
    if (auto scheme = entry.find("://"); scheme != std::string_view::npos) entry.remove_prefix(scheme + 3);
    if (entry.empty() || lower(entry) == "<-loopback>") continue;
    if (!list.empty()) list += ",";
    list += ipv4Wildcard(entry).value_or(std::string(entry));
  }
  return list;
}

std::vector<PacEntry> parsePacAnswer(std::string_view answer) {
  std::vector<PacEntry> entries;
  for (auto entry : split(answer, ';')) {
    entry = trim(entry);
    const auto blank = entry.find_first_of(" \t");
    const std::string kind = lower(entry.substr(0, blank));
    if (kind == "direct" && blank == std::string_view::npos) {
      entries.emplace_back();
      return entries;
    }
    if (blank == std::string_view::npos) continue;
    std::string address(trim(entry.substr(blank)));
    std::optional<ProxySettings> found;
    if (kind == "proxy") {
      const bool secure = contains(address, "https");
      found = splitProxyAddress(removeAll(removeAll(address, "http://"), "https://"), secure);
    } else if (kind == "https" || kind == "socks5" || kind == "socks") {
      found = splitProxyAddress(address, kind == "https");
      if (found) {
        found->Scheme = kind == "https" ? "https" : kind == "socks5" ? "socks5h" : "socks5";
        // Without a port, the kind's own, as browsers take it.
        if (!net::namesPort(address) || address.ends_with(':')) found->ProxyPort = kind == "https" ? "443" : "1080";
      }
    }
    if (found) entries.push_back(std::move(found));
  }
  return entries;
}

// Needs the full "://", so "proxy:3128" has no scheme rather than the scheme "proxy".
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

// Text without surrounding quotes is returned trimmed but otherwise unchanged. Inside quotes a
// backslash is dropped and the character after it kept, so 'a\'b' gives a'b.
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

// Whatever stands outside quotes is skipped, so "@as []" gives an empty list. The inner loop stops
// on the closing quote and the outer one steps past it.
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
