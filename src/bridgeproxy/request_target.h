#pragma once

// How the proxy reads a request target: origin form ("/index.html"),
// absolute form ("http://host:8080/a?b") or, for CONNECT, authority form
// ("host:443"). Pure code, shared by the server and the fuzz target.

#include <regex>
#include <string>
#include <string_view>

#include "common/error.h"

namespace bridgeproxy {

struct RequestURL {
  std::string Scheme;    // lower case; empty for the origin and authority forms
  std::string Host;      // host and optional port as written
  std::string Path;      // decoded
  std::string RawQuery;  // without the "?"
  std::string raw;       // the request target as received

  std::string String() const { return raw; }
  // The target of the outgoing request line: path and query as received.
  std::string RequestURI() const;
};

// Reads the request target of a request with this method.
common::Error parseRequestURL(std::string_view method, std::string_view target, RequestURL& out);

// A port at the end of a CONNECT target: a colon and digits.
extern const std::regex hasPort;

// "host:port" or "[v6]:port" into its parts; the port must be digits within
// 0..65535 and the host may not hold a bare colon.
common::Error splitHostPort(std::string_view address, std::string& host, std::string& port);

// Whether an authority ("host", "host:port", "[v6]", "[v6]:port") names a port.
bool authorityHasPort(std::string_view authority);

}  // namespace bridgeproxy
