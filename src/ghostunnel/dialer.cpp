#include "ghostunnel/dialer.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <optional>
#include <thread>

#include "asio/host_lookup.h"
#include "asio/host_port.h"
#include "proxydetect/proxy_tunnel.h"

namespace ghostunnel {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using boost::system::error_code;

namespace {

constexpr auto asTuple = asio::as_tuple(asio::use_awaitable);

asio::awaitable<error_code> resolveAndConnect(Socket& socket, std::string host, std::string port) {
  // numeric_service says that the port is a number, so no service name is looked up.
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

// What the dialing thread and the waiting coroutine share. The thread posts
// its outcome to the coroutine's executor, where alone both are touched; a
// dial given up (its time-out) closes the tunnel the thread makes after all.
struct PendingTunnel {
  explicit PendingTunnel(const asio::any_io_executor& loop) : executor(loop), done(loop) {}
  asio::any_io_executor executor;
  asio::steady_timer done;  // cancelled when the outcome is there
  std::optional<proxydetect::ProxyTunnel> outcome;
  bool givenUp = false;
};

}  // namespace

asio::awaitable<common::Error> ProxyTunnelDialer::Dial(Socket& socket, std::string network, std::string address) {
  (void)network;  // the proxy is always reached over TCP
  auto pending = std::make_shared<PendingTunnel>(co_await asio::this_coro::executor);
  pending->done.expires_at(std::chrono::steady_clock::time_point::max());
  const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(timeout_);
  std::thread([pending, proxy = proxy_, address, limit] {
    auto tunnel = proxydetect::openProxyTunnel(proxy, address, limit);
    asio::post(pending->executor, [pending, tunnel = std::move(tunnel)]() mutable {
      if (pending->givenUp) {
        if (tunnel.socket != CURL_SOCKET_BAD) proxydetect::closeTunnelSocket(tunnel.socket);
        return;
      }
      pending->outcome = std::move(tunnel);
      pending->done.cancel();
    });
  }).detach();
  if (!pending->outcome) co_await pending->done.async_wait(asTuple);
  if (!pending->outcome) {
    pending->givenUp = true;
    co_return "http_tunnel: failed dialing to proxy: abandoned";
  }
  auto& tunnel = *pending->outcome;
  if (tunnel.error) co_return tunnel.error;
  error_code ec;
  socket.assign(tunnel.ipv6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), tunnel.socket, ec);
  if (ec) {
    proxydetect::closeTunnelSocket(tunnel.socket);
    co_return "http_tunnel: failed dialing to proxy: " + ec.message();
  }
  socket.set_option(asio::ip::tcp::no_delay(true), ec);
  co_return common::NoError;
}

namespace {

std::string handshakeError(TlsStream& stream, const error_code& ec) {
  // Asked first because it names the cause, such as an expired certificate, where the handshake's
  // own error is more general. It is still X509_V_OK if the handshake failed before any
  // certificate was checked.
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
  // Has to precede the handshake, which uses the server name and client certificate set on the
  // connection.
  if (auto err = prepareConnection(stream->native_handle(), serverName, *clientCertificate)) co_return TlsDialResult{nullptr, err};

  // The dialer is held by reference and must outlive this call; the stream is a local that stays
  // alive until both sides of the race have ended. A dialer's own shorter time-out shows up as
  // index 0 with that dialer's message.
  auto outcome = co_await (connectAndHandshake(dialer, *stream, std::move(network), std::move(address)) || timer.async_wait(asTuple));
  common::Error err = outcome.index() == 1 ? common::Error(timeoutErrorText) : std::get<0>(outcome);
  if (err) {
    closeQuietly(stream->next_layer());
    co_return TlsDialResult{nullptr, err};
  }
  co_return TlsDialResult{std::move(stream), common::NoError};
}

}  // namespace ghostunnel
