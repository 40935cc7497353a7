#include "ghostunnel/dialer.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>

#include "asio/host_lookup.h"
#include "asio/host_port.h"
#include "kelvologging/outside_text.h"
#include "proxydialer/http_connect.h"
#include "proxydialer/stream_of.h"

namespace ghostunnel {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using boost::system::error_code;

namespace {

constexpr auto asTuple = asio::as_tuple(asio::use_awaitable);

asio::awaitable<error_code> resolveAndConnect(Socket& socket, std::string host, std::string port) {
  auto lookup = co_await net::lookupHost(std::move(host), std::move(port), asio::ip::tcp::resolver::numeric_service);
  if (lookup.error) co_return lookup.error;
  auto [connectError, endpoint] = co_await asio::async_connect(socket, lookup.endpoints, asTuple);
  co_return connectError;
}

void closeQuietly(Socket& socket) {
  error_code ignored;
  socket.close(ignored);
}

}  // namespace

asio::awaitable<common::Error> TcpDialer::Dial(Socket& socket, std::string network, std::string address) {
  if (!net::namesPort(address)) co_return "dial " + network + " " + address + ": missing port in address";
  net::HostPort target;
  if (auto error = net::parseHostPort(address, target)) co_return "dial " + network + " " + address + ": " + *error;
  asio::steady_timer timer(co_await asio::this_coro::executor, timeout_);
  auto outcome = co_await (resolveAndConnect(socket, target.Host, std::to_string(target.Port)) || timer.async_wait(asTuple));
  if (outcome.index() == 1) {
    closeQuietly(socket);
    co_return "dial " + network + " " + address + ": i/o timeout";
  }
  if (error_code ec = std::get<0>(outcome)) {
    closeQuietly(socket);
    co_return "dial " + network + " " + address + ": " + ec.message();
  }
  error_code ignored;
  socket.set_option(asio::ip::tcp::no_delay(true), ignored);
  co_return common::NoError;
}

namespace {

// The answer in the words of the node tunnels' log.
common::Error tunnelFailure(const proxydialer::TunnelAnswer& answer) {
  using Step = proxydialer::TunnelAnswer::Step;
  if (answer.failedStep == Step::Write) return "http_tunnel: failed writing request: " + answer.error.message();
  if (answer.error) return "http_tunnel: failed reading response: " + answer.error.message();
  if (answer.status == 200) {
    // Bytes after the answer would belong to the TLS stream, which the node
    // does not start: a proxy that sends them is not speaking CONNECT.
    if (!answer.early.empty()) return "http_tunnel: unexpected data after the proxy's answer";
    return common::NoError;
  }
  if (answer.status == 407 && !proxydialer::offers(answer.challenges, "Basic")) {
    std::string offer = answer.proxyAuthenticate.empty() ? std::string() : answer.proxyAuthenticate.front();
    return "http_tunnel: expected 'Basic' Proxy authentication, got: '" + kelvologging::escapeControls(offer) + "'";
  }
  return "http_tunnel: failed proxying " + std::to_string(answer.status) + ": " + answer.statusText();
}

}  // namespace

asio::awaitable<common::Error> HttpConnectDialer::Dial(Socket& socket, std::string network, std::string address) {
  (void)network;  // the proxy is always reached over TCP
  // Credentials only when the proxy's challenge asks for Basic; a proxy that
  // closes the connection after its challenge gets them on a new one.
  proxydialer::BasicAuthenticator asked(credentials_, /*answerChallenge=*/true, /*onlyWhenAsked=*/true);
  proxydialer::BasicAuthenticator again(credentials_, /*answerChallenge=*/false);
  const std::array<proxydialer::Authenticator*, 2> rounds{&asked, &again};
  for (proxydialer::Authenticator* authenticator : rounds) {
    if (auto err = co_await forward_->Dial(socket, "tcp", proxyAddress_)) co_return "http_tunnel: failed dialing to proxy: " + *err;
    proxydialer::HttpConnect::Options options;
    options.authenticator = authenticator;
    proxydialer::HttpConnect connect(std::move(options));
    proxydialer::StreamOf toProxy(socket);
    auto answer = co_await connect.open(toProxy, address);
    if (!answer.againOnNewConnection.empty() && authenticator == &asked) {
      closeQuietly(socket);
      continue;
    }
    common::Error failure = tunnelFailure(answer);
    if (failure) closeQuietly(socket);
    co_return failure;
  }
  co_return "http_tunnel: failed proxying 407: 407 Proxy Authentication Required";
}

namespace {

std::string handshakeError(TlsStream& stream, const error_code& ec) {
  long verify = SSL_get_verify_result(stream.native_handle());
  if (verify != X509_V_OK) return std::string("tls: failed to verify certificate: ") + X509_verify_cert_error_string(verify);
  return "tls: handshake failed: " + ec.message();
}

asio::awaitable<common::Error> connectAndHandshake(Dialer& dialer, TlsStream& stream, std::string network, std::string address) {
  if (auto err = co_await dialer.Dial(stream.next_layer(), std::move(network), std::move(address))) co_return err;
  error_code ec = co_await stream.Handshake(TlsStream::Role::Client);
  if (ec) co_return handshakeError(stream, ec);
  co_return common::NoError;
}

}  // namespace

asio::awaitable<TlsDialResult> dialWithDialer(Dialer& dialer, std::chrono::steady_clock::duration timeout, std::string network,
                                              std::string address, ClientConfig config, std::string serverName,
                                              std::shared_ptr<const TlsCertificate> clientCertificate) {
  auto executor = co_await asio::this_coro::executor;
  // The timer starts before the connect: one bound for connect, proxy and handshake.
  asio::steady_timer timer(executor, timeout);
  auto stream = std::make_unique<TlsStream>(executor, config->native_handle());
  if (auto err = prepareConnection(stream->native_handle(), serverName, *clientCertificate)) co_return TlsDialResult{nullptr, err};

  auto outcome = co_await (connectAndHandshake(dialer, *stream, std::move(network), std::move(address)) || timer.async_wait(asTuple));
  common::Error err = outcome.index() == 1 ? common::Error(timeoutErrorText) : std::get<0>(outcome);
  if (err) {
    closeQuietly(stream->next_layer());
    co_return TlsDialResult{nullptr, err};
  }
  co_return TlsDialResult{std::move(stream), common::NoError};
}

}  // namespace ghostunnel
