#include "bridgeproxy/request_target.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <algorithm>
#include <cctype>

namespace bridgeproxy {

namespace urls = boost::urls;

const std::regex hasPort(":\\d+$");

std::string RequestURL::RequestURI() const {
  if (!Scheme.empty()) {
    auto parsed = urls::parse_uri(raw);
    if (parsed) {
      std::string out(parsed->encoded_path());
      if (out.empty()) out = "/";
      if (parsed->has_query()) {
        out += '?';
        out += parsed->encoded_query();
      }
      return out;
    }
  }
  return raw;
}

common::Error parseRequestURL(std::string_view method, std::string_view target, RequestURL& out) {
  out = RequestURL{};
  out.raw = std::string(target);
  if (target.empty()) return "missing request target";

  if (method == "CONNECT" && target.front() != '/') {
    // Authority form, read as the authority of an http URL.
    std::string asURL = "http://" + std::string(target);
    auto parsed = urls::parse_uri(asURL);
    if (!parsed || !parsed->has_authority()) return "invalid CONNECT target";
    out.Host = std::string(parsed->encoded_host_and_port());
    out.Path = std::string(parsed->path());
    return common::NoError;
  }

  if (target == "*") {
    out.Path = "*";
    return common::NoError;
  }

  if (target.front() == '/') {
    auto parsed = urls::parse_origin_form(target);
    if (!parsed) return "invalid request target";
    out.Path = std::string(parsed->path());
    if (parsed->has_query()) out.RawQuery = std::string(parsed->encoded_query());
    return common::NoError;
  }

  auto parsed = urls::parse_uri(target);
  if (!parsed) return "invalid request target";
  out.Scheme = std::string(parsed->scheme());
  std::transform(out.Scheme.begin(), out.Scheme.end(), out.Scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (parsed->has_authority()) out.Host = std::string(parsed->encoded_host_and_port());
  out.Path = std::string(parsed->path());
  if (parsed->has_query()) out.RawQuery = std::string(parsed->encoded_query());
  return common::NoError;
}

common::Error splitHostPort(std::string_view address, std::string& host, std::string& port) {
  std::string_view hostPart;
  std::string_view portPart;
  if (!address.empty() && address.front() == '[') {
    auto close = address.find(']');
    if (close == std::string_view::npos) return "missing ']' in address " + std::string(address);
    if (close + 1 >= address.size() || address[close + 1] != ':') {
      return "missing port in address " + std::string(address);
    }
    hostPart = address.substr(1, close - 1);
    portPart = address.substr(close + 2);
  } else {
    auto colon = address.rfind(':');
    if (colon == std::string_view::npos) return "missing port in address " + std::string(address);
    hostPart = address.substr(0, colon);
    portPart = address.substr(colon + 1);
    if (hostPart.find(':') != std::string_view::npos) return "too many colons in address " + std::string(address);
  }
  if (portPart.empty() || portPart.size() > 5 ||
      !std::all_of(portPart.begin(), portPart.end(), [](unsigned char c) { return std::isdigit(c) != 0; }) ||
      std::stoul(std::string(portPart)) > 65535) {
    return "invalid port in address " + std::string(address);
  }
  if (hostPart.empty()) return "missing host in address " + std::string(address);
  host = std::string(hostPart);
  port = std::string(portPart);
  return common::NoError;
}

bool authorityHasPort(std::string_view authority) {
  auto close = authority.rfind(']');
  auto colon = authority.rfind(':');
  if (colon == std::string_view::npos) return false;
  return close == std::string_view::npos || colon > close;
}

}  // namespace bridgeproxy
