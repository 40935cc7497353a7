#include "proxydetect/proxy_tunnel.h"

#include <thread>
#include <vector>

#include "proxydetect/authentication.h"

namespace proxydetect {

namespace {

// The socket the tunnel goes on in, which libcurl must not close with its handle.
struct Kept {
  curl_socket_t socket = CURL_SOCKET_BAD;
};

int closeUnlessKept(void* kept, curl_socket_t socket) {
  if (socket != static_cast<Kept*>(kept)->socket) closeTunnelSocket(socket);
  return 0;
}

common::Error failure(CURL* curl, CURLcode result, const char* errorText, const CurlProxy& proxy,
                      const AnswerHeads& heads) {
  const std::string reason = failureText(result, errorText);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_HTTP_CONNECTCODE, &status);
  if (status == 407) return "http_tunnel: failed proxying 407: " + proxyRefusal(heads, proxy);
  if (status != 0) return "http_tunnel: failed proxying " + std::to_string(status) + ": " + heads.status();
  // Not reached, or (an https proxy) not the proxy it claims to be.
  if (result == CURLE_COULDNT_CONNECT || result == CURLE_COULDNT_RESOLVE_PROXY ||
      result == CURLE_PEER_FAILED_VERIFICATION || result == CURLE_SSL_CONNECT_ERROR) {
    return "http_tunnel: failed dialing to proxy: " + reason;
  }
  if (proxy.socks()) return proxy.scheme + ": " + reason;
  return "http_tunnel: failed reading response: " + reason;
}

// Bytes both ways between the relay's end of the loopback pair (local) and
// the tunnel inside the TLS to the proxy, which only libcurl can read and
// write, until either side ends; then both are closed. One thread, as a TLS
// session takes one caller at a time. libcurl's reads come first, so what
// its TLS layer holds already is taken before waiting on the socket.
void relayThroughCurl(CURL* curl, curl_socket_t proxy, curl_socket_t local) {
  std::vector<char> toLocal(64 * 1024), toProxy(64 * 1024);
  std::size_t localHeld = 0, localSent = 0, proxyHeld = 0, proxySent = 0;
  for (;;) {
    bool moved = false;
    if (localHeld == 0) {
      std::size_t got = 0;
      const CURLcode result = curl_easy_recv(curl, toLocal.data(), toLocal.size(), &got);
      if (result == CURLE_OK && got == 0) break;
      if (result != CURLE_OK && result != CURLE_AGAIN) break;
      localHeld = result == CURLE_OK ? got : 0;
      localSent = 0;
      moved |= localHeld > 0;
    }
    if (localSent < localHeld) {
      const long sent = sendSome(local, toLocal.data() + localSent, localHeld - localSent);
      if (sent < 0) break;
      localSent += static_cast<std::size_t>(sent);
      if (localSent == localHeld) localHeld = localSent = 0;
      moved |= sent > 0;
    }
    if (proxyHeld == 0) {
      const long got = receiveSome(local, toProxy.data(), toProxy.size());
      if (got < 0) break;
      proxyHeld = static_cast<std::size_t>(got);
      proxySent = 0;
      moved |= got > 0;
    }
    if (proxySent < proxyHeld) {
      std::size_t sent = 0;
      const CURLcode result = curl_easy_send(curl, toProxy.data() + proxySent, proxyHeld - proxySent, &sent);
      if (result != CURLE_OK && result != CURLE_AGAIN) break;
      proxySent += result == CURLE_OK ? sent : 0;
      if (proxySent == proxyHeld) proxyHeld = proxySent = 0;
      moved |= sent > 0;
    }
    if (!moved) waitFor(proxy, localHeld == 0, proxyHeld > 0, local, proxyHeld == 0, localHeld > 0);
  }
  closeTunnelSocket(local);
  curl_easy_cleanup(curl);
}

}  // namespace

ProxyTunnel openProxyTunnel(const CurlProxy& proxy, const std::string& target, std::chrono::milliseconds limit) {
  ProxyTunnel tunnel;
  CURL* curl = curl_easy_init();
  if (curl == nullptr) {
    tunnel.error = "http_tunnel: failed dialing to proxy: cannot create a connection";
    return tunnel;
  }
  Kept kept;
  AnswerHeads heads;
  char errorText[CURL_ERROR_SIZE] = "";
  // An http URL: libcurl stops once connected through the proxy, with no
  // TLS and no request of its own to the target.
  const std::string url = "http://" + target;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CONNECT_ONLY, 1L);
  curl_easy_setopt(curl, CURLOPT_HTTPPROXYTUNNEL, 1L);
  useProxy(curl, proxy, ProxyRoute::Tunnelled);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  watchAnswers(curl, heads);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(curl, CURLOPT_CLOSESOCKETFUNCTION, closeUnlessKept);
  curl_easy_setopt(curl, CURLOPT_CLOSESOCKETDATA, &kept);

  CURLcode result = curl_easy_perform(curl);
  if (result == CURLE_OK) result = curl_easy_getinfo(curl, CURLINFO_ACTIVESOCKET, &kept.socket);
  if (result != CURLE_OK || kept.socket == CURL_SOCKET_BAD) {
    tunnel.error = failure(curl, result, errorText, proxy, heads);
    kept.socket = CURL_SOCKET_BAD;
    curl_easy_cleanup(curl);
    return tunnel;
  }
  if (proxy.scheme == "https") {
    // The tunnel runs inside libcurl's TLS to the proxy: the caller gets a
    // plain connection whose other end a thread relays into it.
    curl_socket_t relayEnd = CURL_SOCKET_BAD;
    if (!loopbackPair(tunnel.socket, relayEnd)) {
      tunnel.error = "http_tunnel: failed dialing to proxy: no loopback connection for the TLS to the proxy";
      curl_easy_cleanup(curl);
      return tunnel;
    }
    // The handle outlives this frame: nothing of it may point here.
    curl_easy_setopt(curl, CURLOPT_CLOSESOCKETFUNCTION, nullptr);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, nullptr);
    curl_easy_setopt(curl, CURLOPT_VERBOSE, 0L);
    curl_easy_setopt(curl, CURLOPT_DEBUGFUNCTION, nullptr);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
    std::thread(relayThroughCurl, curl, kept.socket, relayEnd).detach();
    return tunnel;
  }
  char* address = nullptr;
  curl_easy_getinfo(curl, CURLINFO_PRIMARY_IP, &address);
  tunnel.ipv6 = address != nullptr && std::string_view(address).find(':') != std::string_view::npos;
  tunnel.socket = kept.socket;
  curl_easy_cleanup(curl);
  return tunnel;
}

}  // namespace proxydetect
