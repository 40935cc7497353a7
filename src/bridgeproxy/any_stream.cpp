/*
 * Implements the two layers an AnyStream can hold: a bare socket, and TLS that owns the stream
 * beneath it. Reads and writes enter at the outermost layer, and TLS passes its records to the
 * stream it wraps, so layers can nest with a socket at the bottom. A TLS stream carries data only
 * after tlsHandshake has succeeded on it.
 */
#include "bridgeproxy/any_stream.h"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "bridgeproxy/tls_roots.h"

namespace bridgeproxy {

namespace {

class TcpImpl final : public StreamImpl {
 public:
  explicit TcpImpl(tcp::socket socket) : socket_(std::move(socket)) {}
  asio::any_io_executor executor() override { return socket_.get_executor(); }
  void readSome(asio::mutable_buffer buffer, IoHandler handler) override {
    socket_.async_read_some(buffer, std::move(handler));
  }
  void writeSome(const ConstBuffers& buffers, IoHandler handler) override {
    socket_.async_write_some(buffers, std::move(handler));
  }
  tcp::socket& socket() override { return socket_; }
  bool isPlainTcp() const override { return true; }
  bool hasBufferedInput() override { return false; }

 private:
  tcp::socket socket_;
};

class TlsImpl final : public StreamImpl {
 public:
  TlsImpl(AnyStream next, const std::string& serverName) : tls_(std::move(next), clientTlsContext()) {
    SSL* ssl = tls_.native_handle();
    error_code ec;
    auto address = asio::ip::make_address(serverName, ec);
    if (ec) {
      // Names go out as SNI and must match the certificate; addresses
      // are checked against its IP entries instead.
      SSL_set_tlsext_host_name(ssl, serverName.c_str());
      SSL_set1_host(ssl, serverName.c_str());
    } else {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), address.to_string().c_str());
    }
    // Makes the handshake fail when the certificate chain, or the name or address set above, does
    // not check out, so it has to be set before the handshake runs.
    tls_.set_verify_mode(asio::ssl::verify_peer);
  }
  asio::any_io_executor executor() override { return tls_.get_executor(); }
  void readSome(asio::mutable_buffer buffer, IoHandler handler) override {
    tls_.async_read_some(buffer, std::move(handler));
  }
  void writeSome(const ConstBuffers& buffers, IoHandler handler) override {
    tls_.async_write_some(buffers, std::move(handler));
  }
  // Each TLS layer asks the one below until a TcpImpl returns its own socket.
  tcp::socket& socket() override { return tls_.next_layer().socket(); }
  bool isPlainTcp() const override { return false; }
  bool hasBufferedInput() override {
    // Inside the TLS object, or in the pipe that feeds it.
    SSL* ssl = tls_.native_handle();
    // SSL_has_pending covers bytes inside the SSL object, BIO_ctrl_pending those waiting in its
    // read BIO; the last call repeats the question one layer down and ends at TcpImpl's false.
    return SSL_has_pending(ssl) == 1 || BIO_ctrl_pending(SSL_get_rbio(ssl)) > 0 || tls_.next_layer().hasBufferedInput();
  }

  asio::awaitable<error_code> handshake() {
    auto [ec] = co_await tls_.async_handshake(asio::ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
    co_return ec;
  }

 private:
  asio::ssl::stream<AnyStream> tls_;
};

}  // namespace

AnyStream AnyStream::tcpStream(tcp::socket socket) {
  return AnyStream(std::make_unique<TcpImpl>(std::move(socket)));
}

AnyStream AnyStream::tlsStream(AnyStream next, const std::string& serverName) {
  return AnyStream(std::make_unique<TlsImpl>(std::move(next), serverName));
}

asio::awaitable<error_code> tlsHandshake(AnyStream& stream) {
  // The cast gives null for plain TCP and for an empty stream. Only the outermost TLS layer is
  // handshaken here, so one beneath it must have finished its own first.
  auto* tls = dynamic_cast<TlsImpl*>(stream.impl());
  if (tls == nullptr) co_return asio::error::invalid_argument;
  co_return co_await tls->handshake();
}

}  // namespace bridgeproxy
