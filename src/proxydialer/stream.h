#pragma once

// The connection to a proxy as the proxy dialer reads and writes it,
// whatever carries it (TCP, or TLS to an HTTPS proxy): the exchange with the
// proxy is a few hundred bytes, so one indirection per read costs nothing
// and lets every proxy kind run over every carrier.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <utility>

namespace proxydialer {

namespace asio = boost::asio;
using boost::system::error_code;

class Stream {
 public:
  virtual ~Stream() = default;
  virtual asio::awaitable<std::pair<error_code, std::size_t>> readSome(asio::mutable_buffer buffer) = 0;
  // Writes all of it.
  virtual asio::awaitable<error_code> write(asio::const_buffer buffer) = 0;
};

}  // namespace proxydialer
