#pragma once

// How the proxy reads a request target: origin form ("/index.html"),
// absolute form ("http://host:8080/a?b") or, for CONNECT, authority form
// ("host:443"). Pure code, shared by the server and the fuzz target.

#include <string>
#include <string_view>

#include "asio/host_port.h"
#include "common/error.h"

namespace bridgeproxy {

struct RequestURL {
  std::string Scheme;    // lower case; empty for the origin and authority forms
  std::string Host;      // host and optional port as written
  std::string Path;      // decoded, without a fragment
  std::string RawQuery;  // without the "?" and a fragment
  std::string raw;       // the request target as received
  std::string rawPath;   // the path as received
  bool hasQuery = false; // a "?" followed the path, even with nothing after it

  std::string String() const { return raw; }
  // The target of the outgoing request line: path and query exactly as
  // received, so the target sees the device's bytes; never a fragment.
  std::string RequestURI() const;
  // The absolute form for a request line to a further proxy: as received,
  // less a fragment.
  std::string AbsoluteURI() const { return raw.substr(0, raw.find('#')); }
};

// Reads the request target of a request with this method. Only the scheme
// and the authority are checked: path and query are taken as they come,
// since clients send characters such as "[", "|", "{" or UTF-8 unencoded
// and targets accept them.
common::Error parseRequestURL(std::string_view method, std::string_view target, RequestURL& out);

// Whether a CONNECT target ends in a port: a colon and one or more digits.
bool hasPort(std::string_view target);

// The host and port an http or https URL leads to, the port completed from
// the scheme; false when the URL names none.
bool targetHostPort(const RequestURL& url, net::HostPort& target);

}  // namespace bridgeproxy
