#pragma once

// The one way this program listens for TCP connections: a socket bound
// once and kept, its port read from it, and one accept loop that outlives
// running out of descriptors.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <functional>
#include <utility>

#include "common/error.h"

namespace net {

using tcp = boost::asio::ip::tcp;

// The address BindLoopback binds, in numbers. The program's own hops to its
// own listeners dial it as it is: Windows resolves "localhost" to ::1 first,
// where nothing listens, and a refused loopback connect takes 2 s there.
inline constexpr const char* kLoopbackHost = "127.0.0.1";

// A bound, listening TCP socket that no event loop serves yet. Port 0 takes
// a free port from the system and Port() says which it got: a port is never
// picked, let go and bound again, when another socket may have taken it in
// between. Being bound before any loop takes it, its port can be known and
// handed on before the server that accepts on it exists.
class Listener {
 public:
  Listener() = default;
  ~Listener();
  Listener(Listener&& other) noexcept;
  Listener& operator=(Listener&& other) noexcept;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Binds the endpoint and listens. Errors read "listen tcp ADDRESS: ...",
  // with "bind: " before the reason when the bind itself failed.
  static std::pair<Listener, common::Error> Bind(const tcp::endpoint& endpoint);
  // On kLoopbackHost.
  static std::pair<Listener, common::Error> BindLoopback(unsigned short port);

  bool IsOpen() const { return socket_ != invalid; }
  unsigned short Port() const;
  tcp::endpoint Endpoint() const;

  // Hands the socket over to an acceptor on the loop that will accept on
  // it; this listener is empty afterwards. Its accepts never block, so an
  // accept to shed a connection never waits for one.
  tcp::acceptor TakeOn(const boost::asio::any_io_executor& executor);

 private:
  using Native = boost::asio::detail::socket_type;  // a descriptor, a SOCKET
  static constexpr Native invalid = boost::asio::detail::invalid_socket;

  void close();

  tcp protocol_ = tcp::v4();
  Native socket_ = invalid;
};

// What an accept loop does with what it accepts.
struct AcceptHandlers {
  // The executor (a loop, a strand) the next connection belongs to; none:
  // the acceptor's own.
  std::function<boost::asio::any_io_executor()> nextExecutor;
  // Takes every accepted connection.
  std::function<void(tcp::socket)> accepted;
  // Told of every failed accept, for counting; optional.
  std::function<void(const boost::system::error_code&)> failed;
};

// Accepts until the acceptor is closed (then it gives no error), or until
// the listening socket itself is broken (then it gives that error). Running
// out of descriptors never makes it spin or give up: a descriptor kept in
// reserve lets it accept a waiting connection and close it at once (that
// connection may be the one whose end would free others), and when none
// can be shed it pauses, longer each time up to a second, while
// connections end. It is logged once per process (see descriptors.h).
// Other failures of one connection (it left before it was accepted) are
// passed over; unknown ones pause the same way rather than spin.
boost::asio::awaitable<boost::system::error_code> acceptConnections(tcp::acceptor& acceptor, AcceptHandlers handlers);

}  // namespace net
