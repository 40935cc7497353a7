#pragma once

// A TLS connection over a TCP socket that moves many records per system
// call. OpenSSL works on memory buffers; a write encrypts up to 64 KiB into
// several records and sends them with one call, and a read takes whatever
// the socket holds (up to 64 KiB) and decrypts every record in it. The usual
// stream sends each 16 KiB record on its own, which on a busy tunnel costs
// more than the encryption.
//
// One reader and one writer may be active at once (a relay's two
// directions), on one strand or thread: the socket is written by one of
// them at a time.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/error_code.hpp>

#include <openssl/ssl.h>

#include <cstddef>
#include <memory>
#include <utility>

namespace ghostunnel {

class TlsStream {
 public:
  enum class Role { Client, Server };

  // A stream whose socket is not open yet; the SSL object takes its
  // settings from the context.
  TlsStream(const boost::asio::any_io_executor& executor, SSL_CTX* context);
  // A stream over a connected socket.
  TlsStream(boost::asio::ip::tcp::socket socket, SSL_CTX* context);
  ~TlsStream();
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  boost::asio::ip::tcp::socket& next_layer() { return socket_; }
  SSL* native_handle() { return ssl_; }

  boost::asio::awaitable<boost::system::error_code> Handshake(Role role);

  // Some bytes, at least one. The peer's close_notify ends the stream with
  // asio::error::eof; the connection ending without it gives
  // asio::ssl::error::stream_truncated.
  boost::asio::awaitable<std::pair<boost::system::error_code, std::size_t>> ReadSome(
      boost::asio::mutable_buffer buffer);

  // All of the data, or an error.
  boost::asio::awaitable<boost::system::error_code> Write(boost::asio::const_buffer data);

  // Ends the connection: sends close_notify if the socket takes it at once,
  // then closes the socket. Never waits. The alert is left out while a
  // write is under way (it would land among that write's records), before
  // the handshake is done and after the connection failed.
  void Close();

 private:
  boost::asio::awaitable<boost::system::error_code> fill();
  boost::asio::awaitable<boost::system::error_code> flush();
  boost::system::error_code sslError(int result);

  boost::asio::ip::tcp::socket socket_;
  SSL* ssl_ = nullptr;
  BIO* incoming_ = nullptr;  // ciphertext read from the socket; owned by ssl_
  BIO* outgoing_ = nullptr;  // ciphertext for the socket; owned by ssl_
  std::unique_ptr<char[]> readBuffer_;
  std::unique_ptr<char[]> writeBuffer_;
  bool writing_ = false;               // a socket write is under way
  boost::asio::steady_timer writeDone_;  // cancelled whenever a socket write ends
  bool ended_ = false;                 // close_notify seen
  bool failed_ = false;                // a fatal error: no close_notify any more
};

// One shape for reading and writing a plain socket and a TlsStream, so one
// relay loop serves both.
template <class Socket>
boost::asio::awaitable<std::pair<boost::system::error_code, std::size_t>> ReadSome(
    Socket& socket, boost::asio::mutable_buffer buffer) {
  auto [ec, n] = co_await socket.async_read_some(buffer, boost::asio::as_tuple(boost::asio::use_awaitable));
  co_return std::pair{ec, n};
}
inline boost::asio::awaitable<std::pair<boost::system::error_code, std::size_t>> ReadSome(
    TlsStream& stream, boost::asio::mutable_buffer buffer) {
  return stream.ReadSome(buffer);
}

template <class Socket>
boost::asio::awaitable<boost::system::error_code> WriteAll(Socket& socket, boost::asio::const_buffer data) {
  auto [ec, n] = co_await boost::asio::async_write(socket, data, boost::asio::as_tuple(boost::asio::use_awaitable));
  co_return ec;
}
inline boost::asio::awaitable<boost::system::error_code> WriteAll(TlsStream& stream, boost::asio::const_buffer data) {
  return stream.Write(data);
}

}  // namespace ghostunnel
