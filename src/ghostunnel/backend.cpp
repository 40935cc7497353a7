#include "ghostunnel/backend.h"

#include <boost/url/parse.hpp>

namespace ghostunnel {
namespace {

// Keeps the dialer alive for as long as the dial runs.
boost::asio::awaitable<TlsDialResult> dialHolding(std::shared_ptr<Dialer> dialer, std::string network, std::string address,
                                                  ClientConfig config, std::string host, std::shared_ptr<const TlsCertificate> cert) {
  // The arguments live in the coroutine frame, so the reference to *dialer holds until the dial
  // ends.
  co_return co_await dialWithDialer(*dialer, dialTimeout, std::move(network), std::move(address), std::move(config), std::move(host),
                                    std::move(cert));
}

}  // namespace

common::Error clientBackendDialer(const GTunnel& tunnel, std::shared_ptr<certificate> cert, const std::string& network,
                                  const std::string& address, const std::string& host, DialFunction& out) {
  ClientConfig config;
  if (auto err = buildConfig(tunnel.Tunnel.GetRootCa(), config)) return err;

  std::shared_ptr<Dialer> dialer = std::make_shared<TcpDialer>(dialTimeout);
  if (tunnel.clientConnectProxy) {
    auto url = boost::urls::parse_uri(*tunnel.clientConnectProxy);
    if (!url) return "invalid outgoing proxy URL " + *tunnel.clientConnectProxy;
    proxydetect::CurlProxy proxy;
    proxy.scheme = url->scheme();
    std::string port = url->has_port() && !url->port().empty() ? std::string(url->port()) : "80";
    proxy.hostPort = std::string(url->encoded_host()) + ":" + port;
    proxy.user = tunnel.outgoingProxyUsername;
    proxy.password = tunnel.outgoingProxyPassword;
    proxy.withCredentials = !proxy.user.empty();
    dialer = std::make_shared<ProxyTunnelDialer>(std::move(proxy), dialTimeout);
  }
  out = [config, cert, dialer, network, address, host]() {
    return dialHolding(dialer, network, address, config, host, cert->getCertificate());
  };
  return common::NoError;
}

}  // namespace ghostunnel
