#pragma once

// A Stream over any Asio stream the caller owns (a socket, a TLS stream);
// included where a dialer hands its connection to the proxy dialer.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "proxydialer/stream.h"

namespace proxydialer {

template <class AsyncStream>
class StreamOf final : public Stream {
 public:
  explicit StreamOf(AsyncStream& stream) : stream_(stream) {}

  asio::awaitable<std::pair<error_code, std::size_t>> readSome(asio::mutable_buffer buffer) override {
    auto [ec, n] = co_await stream_.async_read_some(buffer, asio::as_tuple(asio::use_awaitable));
    co_return std::pair{ec, n};
  }
  asio::awaitable<error_code> write(asio::const_buffer buffer) override {
    auto [ec, n] = co_await asio::async_write(stream_, buffer, asio::as_tuple(asio::use_awaitable));
    co_return ec;
  }

 private:
  AsyncStream& stream_;
};

}  // namespace proxydialer
