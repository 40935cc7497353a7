#include "bridgeproxy/request_target.h"

#include <boost/url/parse.hpp>

#include <algorithm>
#include <cctype>

namespace bridgeproxy {

namespace urls = boost::urls;

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." )
bool isScheme(std::string_view text) {
  if (text.empty() || !isAlpha(text.front())) return false;
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return isAlpha(c) || isDigit(c) || c == '+' || c == '-' || c == '.'; });
}

int hexValue(char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent escapes decoded; a "%" that starts no escape stays as it is.
std::string percentDecoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 && hexValue(text[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The authority, checked: userinfo, host (name, IPv4 or bracketed literal)
// and digits for the port. Sets Host without the userinfo.
bool readAuthority(std::string_view authority, RequestURL& out) {
  auto parsed = urls::parse_authority(authority);
  if (!parsed) return false;
  out.Host = std::string(parsed->encoded_host_and_port());
  return true;
}

// A CONNECT authority may end in a port that is not digits (a service
// name): the host is still read, and the port kept as written, so that the
// dial fails with the proxy's own failure reply rather than a 400.
bool readConnectAuthority(std::string_view authority, RequestURL& out) {
  // A tunnel target is a host and a port; user information has no place in it.
  if (authority.find('@') != std::string_view::npos) return false;
  if (readAuthority(authority, out)) return true;
  auto colon = authority.rfind(':');
  auto close = authority.rfind(']');
  if (colon == std::string_view::npos || (close != std::string_view::npos && colon < close)) return false;
  if (!readAuthority(authority.substr(0, colon), out)) return false;
  out.Host += authority.substr(colon);
  return true;
}

// Path and query as received, the path also decoded. A fragment belongs to
// the client alone and is left out.
void readPathAndQuery(std::string_view rest, RequestURL& out) {
  rest = rest.substr(0, rest.find('#'));
  auto question = rest.find('?');
  out.rawPath = std::string(rest.substr(0, question));
  if (question != std::string_view::npos) {
    out.hasQuery = true;
    out.RawQuery = std::string(rest.substr(question + 1));
  }
  out.Path = percentDecoded(out.rawPath);
}

}  // namespace

bool hasPort(std::string_view target) {
  std::size_t digits = 0;
  while (digits < target.size() && isDigit(target[target.size() - 1 - digits])) ++digits;
  return digits > 0 && digits < target.size() && target[target.size() - 1 - digits] == ':';
}

std::string RequestURL::RequestURI() const {
  if (Scheme.empty() && !raw.starts_with('/')) return raw;
  std::string out = rawPath.empty() ? "/" : rawPath;
  if (hasQuery) {
    out += '?';
    out += RawQuery;
  }
  return out;
}

common::Error parseRequestURL(std::string_view method, std::string_view target, RequestURL& out) {
  out = RequestURL{};
  out.raw = std::string(target);
  if (target.empty()) return "missing request target";

  if (method == "CONNECT" && target.front() != '/') {
    // Authority form; anything after it is kept as the path.
    auto end = target.find_first_of("/?");
    if (!readConnectAuthority(target.substr(0, end), out)) return "invalid CONNECT target";
    if (end != std::string_view::npos) readPathAndQuery(target.substr(end), out);
    return common::NoError;
  }

  if (target == "*") {
    out.Path.assign(1, '*');  // not = "*": g++ 12 then warns of a memcpy overlap that cannot happen
    return common::NoError;
  }

  if (target.front() == '/') {
    readPathAndQuery(target, out);
    return common::NoError;
  }

  auto colon = target.find(':');
  if (colon == std::string_view::npos || !isScheme(target.substr(0, colon))) return "invalid request target";
  out.Scheme = std::string(target.substr(0, colon));
  std::transform(out.Scheme.begin(), out.Scheme.end(), out.Scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::string_view rest = target.substr(colon + 1);
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    auto end = rest.find_first_of("/?#");
    if (!readAuthority(rest.substr(0, end), out)) return "invalid request target";
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  readPathAndQuery(rest, out);
  return common::NoError;
}

bool targetHostPort(const RequestURL& url, net::HostPort& target) {
  if ((url.Scheme != "http" && url.Scheme != "https") || url.Host.empty()) return false;
  return !net::parseHostPort(url.Host, url.Scheme == "https" ? 443 : 80, target);
}

}  // namespace bridgeproxy
