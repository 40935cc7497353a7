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

#include "asio/relay.h"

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

}  // namespace ghostunnel

// The relay reads, writes and closes it through its own calls; being
// layered, it takes no half-close.
template <>
struct net::RelayStream<ghostunnel::TlsStream> {
  static boost::asio::ip::tcp::socket* bare(ghostunnel::TlsStream&) { return nullptr; }
  static boost::asio::awaitable<std::pair<boost::system::error_code, std::size_t>> readSome(
      ghostunnel::TlsStream& s, boost::asio::mutable_buffer b) {
    return s.ReadSome(b);
  }
  static boost::asio::awaitable<boost::system::error_code> write(ghostunnel::TlsStream& s, boost::asio::const_buffer b) {
    return s.Write(b);
  }
  static void close(ghostunnel::TlsStream& s) { s.Close(); }
};
