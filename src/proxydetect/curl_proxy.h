#pragma once

// Where every libcurl connection of ours meets the outgoing proxy: the
// service calls, the probes and the node tunnels name it, speak its kind
// and authenticate to it the same way.

#include <curl/curl.h>

#include <string>

#include "proxydetect/proxysettings.h"

namespace proxydetect {

struct CurlProxy {
  std::string scheme = "http";  // "http", "https" (TLS to the proxy), "socks5", "socks5h"
  std::string hostPort;         // "host:port", an IPv6 address in brackets
  std::string user;
  std::string password;
  bool withCredentials = false;

  // The record's proxy; with credentials when it has a user name, as its
  // ToString text would.
  static CurlProxy of(const ProxySettings& settings);
  bool socks() const { return scheme == "socks5" || scheme == "socks5h"; }
};

// How a request goes through an http proxy: forwarded (an http target) or
// through a CONNECT tunnel (an https target, a node tunnel).
enum class ProxyRoute { Forwarded, Tunnelled };

// The proxy for every host on the handle (no_proxy of the environment does
// not apply): its kind, an https proxy verified against the system's roots,
// and its authentication (useProxyAuthentication; RFC 1929 user and
// password for SOCKS5).
void useProxy(CURL* curl, const CurlProxy& proxy, ProxyRoute route);

// Why a transfer failed, as the user reads it: libcurl's error buffer, else
// its words for the code.
std::string failureText(CURLcode result, const char* errorText);

}  // namespace proxydetect
