#pragma once

// A byte stream of any kind behind one type: a bare TCP connection, or TLS
// over any other stream (a target, a tunnel through an upstream proxy, or
// TLS inside TLS). Beast's readers and writers and Asio's TLS stream take it
// like a socket.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/container/static_vector.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <memory>
#include <string>
#include <utility>

namespace bridgeproxy {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

using IoHandler = asio::any_completion_handler<void(error_code, std::size_t)>;
// Enough pieces for a message head and a body chunk in one system call.
using ConstBuffers = boost::container::static_vector<asio::const_buffer, 16>;

class StreamImpl {
 public:
  virtual ~StreamImpl() = default;
  virtual asio::any_io_executor executor() = 0;
  virtual void readSome(asio::mutable_buffer buffer, IoHandler handler) = 0;
  virtual void writeSome(const ConstBuffers& buffers, IoHandler handler) = 0;
  // The TCP connection at the bottom of the stack.
  virtual tcp::socket& socket() = 0;
  // True when the stream is that TCP connection itself, with nothing on top.
  virtual bool isPlainTcp() const = 0;
  // Whether bytes already taken off the connection wait in a layer above it
  // (TLS records read along with earlier ones).
  virtual bool hasBufferedInput() = 0;
};

class AnyStream {
 public:
  using executor_type = asio::any_io_executor;
  using lowest_layer_type = AnyStream;

  AnyStream() = default;
  explicit AnyStream(std::unique_ptr<StreamImpl> impl) : impl_(std::move(impl)) {}
  static AnyStream tcpStream(tcp::socket socket);
  // TLS over next, verified against the machine's roots and serverName.
  // The handshake still has to be run (tlsHandshake).
  static AnyStream tlsStream(AnyStream next, const std::string& serverName);

  explicit operator bool() const { return impl_ != nullptr; }
  executor_type get_executor() { return impl_->executor(); }
  AnyStream& lowest_layer() { return *this; }
  tcp::socket& socket() { return impl_->socket(); }
  bool isPlainTcp() const { return impl_->isPlainTcp(); }
  bool hasBufferedInput() { return impl_->hasBufferedInput(); }
  void close() {
    error_code ignored;
    if (impl_) impl_->socket().close(ignored);
  }
  StreamImpl* impl() { return impl_.get(); }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    asio::mutable_buffer first;
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      if (asio::mutable_buffer(*it).size() != 0) {
        first = *it;
        break;
      }
    }
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [impl = impl_.get()](auto handler, asio::mutable_buffer buffer) {
          impl->readSome(buffer, IoHandler(std::move(handler)));
        },
        token, first);
  }

  template <class ConstBufferSeq, class Token>
  auto async_write_some(const ConstBufferSeq& buffers, Token&& token) {
    ConstBuffers pieces;
    for (auto it = asio::buffer_sequence_begin(buffers);
         it != asio::buffer_sequence_end(buffers) && pieces.size() < pieces.capacity(); ++it) {
      asio::const_buffer piece(*it);
      if (piece.size() != 0) pieces.push_back(piece);
    }
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [impl = impl_.get()](auto handler, const ConstBuffers& list) {
          impl->writeSome(list, IoHandler(std::move(handler)));
        },
        token, pieces);
  }

 private:
  std::unique_ptr<StreamImpl> impl_;
};

// Runs the TLS client handshake of a stream made by tlsStream.
asio::awaitable<error_code> tlsHandshake(AnyStream& stream);

}  // namespace bridgeproxy
