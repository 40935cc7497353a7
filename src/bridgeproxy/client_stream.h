#pragma once

// A device's connection to the proxy: a TCP connection accepted on its
// port, or an in-process stream handed over by the SSH loop. The server,
// CONNECT and switched protocols use it as they would a TCP socket.

#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <utility>
#include <variant>

#include "asio/inprocess_stream.h"
#include "asio/peer_hung_up.h"

namespace bridgeproxy {

class ClientStream {
 public:
  using executor_type = boost::asio::any_io_executor;
  using tcp = boost::asio::ip::tcp;
  using error_code = boost::system::error_code;

  explicit ClientStream(tcp::socket socket) : stream_(std::move(socket)) {}
  explicit ClientStream(net::InProcessSocket stream) : stream_(std::move(stream)) {}

  executor_type get_executor() {
    return std::visit([](auto& s) { return executor_type(s.get_executor()); }, stream_);
  }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return std::visit([&](auto& s) { return s.async_read_some(buffers, std::forward<Token>(token)); }, stream_);
  }
  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return std::visit([&](auto& s) { return s.async_write_some(buffers, std::forward<Token>(token)); }, stream_);
  }
  template <class Token>
  auto async_wait(boost::asio::socket_base::wait_type what, Token&& token) {
    return std::visit([&](auto& s) { return s.async_wait(what, std::forward<Token>(token)); }, stream_);
  }

  std::size_t read_some(boost::asio::mutable_buffer buffer, error_code& ec) {
    return std::visit([&](auto& s) { return s.read_some(buffer, ec); }, stream_);
  }
  void shutdown(boost::asio::socket_base::shutdown_type what, error_code& ec) {
    std::visit([&](auto& s) { s.shutdown(what, ec); }, stream_);
  }
  void cancel(error_code& ec) {
    std::visit([&](auto& s) { s.cancel(ec); }, stream_);
  }
  void close(error_code& ec) {
    std::visit([&](auto& s) { s.close(ec); }, stream_);
  }
  void non_blocking(bool mode, error_code& ec) {
    std::visit([&](auto& s) { s.non_blocking(mode, ec); }, stream_);
  }
  // Small writes go out at once (TCP's Nagle delay off); nothing to do for
  // an in-process stream.
  void sendAtOnce() {
    if (auto* socket = std::get_if<tcp::socket>(&stream_)) {
      error_code ignored;
      socket->set_option(tcp::no_delay(true), ignored);
    }
  }
  // Whether hungUp can ever say so: an in-process stream always can, a
  // socket where the system tells.
  bool tellsHangUps() const { return !std::holds_alternative<tcp::socket>(stream_) || net::hangUpsTold(); }
  // The peer has gone for good, not merely ended its sending side.
  bool hungUp() {
    if (auto* socket = std::get_if<tcp::socket>(&stream_)) {
      return net::peerHungUp(static_cast<std::intptr_t>(socket->native_handle()));
    }
    return std::get<net::InProcessSocket>(stream_).hungUp();
  }

 private:
  std::variant<tcp::socket, net::InProcessSocket> stream_;
};

}  // namespace bridgeproxy
