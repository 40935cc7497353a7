#include "bridgeproxy/upstream.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <vector>

#include "asio/host_port.h"
#include "asio/proxy_url.h"
#include "bridgeproxy/proxy_server.h"
#include "bridgeproxy/request_target.h"
#include "bridgeproxy/transport.h"
#include "proxydialer/http_connect.h"
#include "proxydialer/stream_of.h"

namespace bridgeproxy {

namespace {

// The refusal body only decides nothing but the error text; over TLS at most
// this much of it is read.
constexpr std::size_t kTlsRefusalBody = 500;
// Over plain TCP the body is read to its end, but only this much is kept.
constexpr std::size_t kKeptRefusalBody = 64 * 1024;

}  // namespace

asio::awaitable<DialResult> dial(const std::string& network, const std::string& address) {
  DialResult result;
  if (network != "tcp") {
    result.error = "dial " + network + " " + address + ": unknown network " + network;
    co_return result;
  }
  net::HostPort target;
  if (auto error = net::parseHostPort(address, target)) {
    result.error = "dial tcp " + address + ": " + *error;
    co_return result;
  }
  auto [error, socket] = co_await Transport::dialTcp(target.Host, std::to_string(target.Port));
  if (error) {
    result.error = error;
    co_return result;
  }
  result.stream = AnyStream::tcpStream(std::move(socket));
  co_return result;
}

UpstreamDialer::UpstreamDialer(ProxyHttpServer& server, std::string scheme, std::string host, std::string port)
    : server_(server), scheme_(std::move(scheme)), host_(std::move(host)), port_(std::move(port)) {}

std::string UpstreamDialer::hostPort() const {
  return net::joinHostPort(host_, port_);
}

asio::awaitable<DialResult> UpstreamDialer::operator()(const std::string& network, const std::string& address) const {
  DialResult result = co_await dial(network, hostPort());
  if (result.error) co_return result;
  bool overTls = scheme_ == "https";
  if (overTls) {
    result.stream = AnyStream::tlsStream(std::move(result.stream), host_);
    if (auto ec = co_await tlsHandshake(result.stream)) {
      result.stream.close();
      result.error = "tls: " + ec.message();
      co_return result;
    }
  }

  // Only Host and User-Agent: credentials in the proxy URL are not sent.
  proxydialer::HttpConnect::Options options;
  options.fields = {{"User-Agent", defaultUserAgent()}};
  options.refusalRead = overTls ? std::optional<std::size_t>(kTlsRefusalBody) : std::nullopt;
  options.refusalKept = kKeptRefusalBody;
  proxydialer::HttpConnect connect(std::move(options));
  proxydialer::StreamOf toProxy(result.stream);
  auto answer = co_await connect.open(toProxy, address);
  if (answer.established()) {
    result.early = std::move(answer.early);
    co_return result;
  }
  result.stream.close();
  result.stream = AnyStream();
  result.error = answer.error ? answer.error.message() : "proxy refused connection" + answer.body;
  co_return result;
}

std::shared_ptr<UpstreamDialer> ProxyHttpServer::NewConnectDialToProxy(const std::string& proxyURL) {
  // Read as a URL only, so that a bare "host:port" names no upstream here.
  net::ProxyURL url;
  if (net::parseProxyURL(proxyURL, url)) return nullptr;
  return std::make_shared<UpstreamDialer>(*this, url.scheme, url.host, std::to_string(url.port));
}

std::shared_ptr<UpstreamDialer> dialerFromEnv(ProxyHttpServer& server) {
  const std::string value = net::proxyVariable("HTTPS_PROXY").value;
  if (value.empty()) return nullptr;
  return server.NewConnectDialToProxy(value);
}

}  // namespace bridgeproxy
