#include "asio/listener.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detail/socket_ops.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>

#include "asio/descriptors.h"
#include "asio/listen_address_use.h"

namespace net {

namespace asio = boost::asio;
namespace socket_ops = asio::detail::socket_ops;
using boost::system::error_code;

namespace {

std::string addressText(const tcp::endpoint& endpoint) {
  const std::string host = endpoint.address().to_string();
  return (endpoint.address().is_v6() ? "[" + host + "]" : host) + ":" + std::to_string(endpoint.port());
}

}  // namespace

Listener::~Listener() { close(); }

Listener::Listener(Listener&& other) noexcept
    : protocol_(other.protocol_), socket_(std::exchange(other.socket_, invalid)) {}

Listener& Listener::operator=(Listener&& other) noexcept {
  if (this != &other) {
    close();
    protocol_ = other.protocol_;
    socket_ = std::exchange(other.socket_, invalid);
  }
  return *this;
}

void Listener::close() {
  if (socket_ == invalid) return;
  socket_ops::state_type state = 0;
  error_code ignored;
  socket_ops::close(socket_, state, true, ignored);
  socket_ = invalid;
}

std::pair<Listener, common::Error> Listener::Bind(const tcp::endpoint& endpoint) {
  const std::string failed = "listen tcp " + addressText(endpoint) + ": ";
  Listener listener;
  listener.protocol_ = endpoint.protocol();
  error_code ec;
  const tcp protocol = endpoint.protocol();
  listener.socket_ = socket_ops::socket(protocol.family(), protocol.type(), protocol.protocol(), ec);
  if (listener.socket_ == invalid) return {Listener(), failed + ec.message()};
  keepFromChildren(static_cast<std::intptr_t>(listener.socket_));
  if (std::error_code use = setListenAddressUse(static_cast<std::intptr_t>(listener.socket_)))
    return {Listener(), failed + use.message()};
  if (socket_ops::bind(listener.socket_, endpoint.data(), endpoint.size(), ec) != 0)
    return {Listener(), failed + "bind: " + ec.message()};
  if (socket_ops::listen(listener.socket_, asio::socket_base::max_listen_connections, ec) != 0)
    return {Listener(), failed + ec.message()};
  return {std::move(listener), common::NoError};
}

std::pair<Listener, common::Error> Listener::BindLoopback(unsigned short port) {
  return Bind(tcp::endpoint(asio::ip::make_address_v4(kLoopbackHost), port));
}

tcp::endpoint Listener::Endpoint() const {
  tcp::endpoint endpoint(protocol_, 0);
  if (socket_ == invalid) return endpoint;
  std::size_t size = endpoint.capacity();
  error_code ec;
  if (socket_ops::getsockname(socket_, endpoint.data(), &size, ec) != 0) return tcp::endpoint(protocol_, 0);
  endpoint.resize(size);
  return endpoint;
}

unsigned short Listener::Port() const { return Endpoint().port(); }

tcp::acceptor Listener::TakeOn(const asio::any_io_executor& executor) {
  tcp::acceptor acceptor(executor);
  if (socket_ == invalid) return acceptor;
  error_code ec;
  acceptor.assign(protocol_, socket_, ec);
  if (ec) {
    close();
    return acceptor;
  }
  socket_ = invalid;
  acceptor.non_blocking(true, ec);
  return acceptor;
}

namespace {

constexpr auto asTuple = asio::as_tuple(asio::use_awaitable);
constexpr auto firstPause = std::chrono::milliseconds(5);
constexpr auto longestPause = std::chrono::milliseconds(1000);

// The connection did not make it, the listener is fine: accept the next.
bool onlyThatConnectionFailed(const error_code& ec) {
  return ec == asio::error::connection_aborted || ec == asio::error::connection_reset ||
         ec == boost::system::errc::protocol_error || ec == asio::error::network_down ||
         ec == asio::error::network_unreachable || ec == asio::error::host_unreachable || ec == asio::error::would_block ||
         ec == asio::error::try_again || ec == asio::error::interrupted;
}

// The listening socket itself is no longer one: accepting again cannot help.
bool listenerBroken(const error_code& ec) {
  return ec == asio::error::bad_descriptor || ec == asio::error::not_socket || ec == asio::error::invalid_argument ||
         ec == asio::error::operation_not_supported;
}

// Out of descriptors, with one kept in reserve to shed a waiting
// connection: accept it with the reserve and close it.
class Reserve {
 public:
  explicit Reserve(const asio::any_io_executor& executor) : spare_(executor) { refill(); }

  // False when there was nothing to shed or no reserve to shed it with.
  bool shedWaiting(tcp::acceptor& acceptor) {
    refill();
    if (!spare_.is_open()) return false;
    error_code ignored;
    spare_.close(ignored);
    tcp::socket waiting(acceptor.get_executor());
    error_code acceptError;
    acceptor.accept(waiting, acceptError);  // never waits: the acceptor does not block
    waiting.close(ignored);
    refill();
    return !acceptError;
  }

 private:
  void refill() {
    error_code ignored;
    if (!spare_.is_open()) spare_.open(tcp::v4(), ignored);
  }
  tcp::socket spare_;
};

}  // namespace

asio::awaitable<error_code> acceptConnections(tcp::acceptor& acceptor, AcceptHandlers handlers) {
  // Made while resources are at hand: a pause once they have run out must
  // not need anything new.
  Reserve reserve(acceptor.get_executor());
  asio::steady_timer pause(acceptor.get_executor());
  auto pauseFor = firstPause;
  for (;;) {
    const asio::any_io_executor executor = handlers.nextExecutor ? handlers.nextExecutor() : acceptor.get_executor();
    auto [ec, socket] = co_await acceptor.async_accept(executor, asTuple);
    if (!ec) {
      pauseFor = firstPause;
      handlers.accepted(std::move(socket));
      continue;
    }
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return error_code{};
    if (handlers.failed) handlers.failed(ec);
    if (onlyThatConnectionFailed(ec)) continue;
    if (listenerBroken(ec)) co_return ec;
    if (noteIfOutOfDescriptors(ec) && reserve.shedWaiting(acceptor)) {
      pauseFor = firstPause;
      continue;
    }
    pause.expires_after(pauseFor);
    co_await pause.async_wait(asTuple);
    pauseFor = std::min(pauseFor * 2, longestPause);
  }
}

}  // namespace net
