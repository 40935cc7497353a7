#pragma once

// The one byte relay: bytes both ways between two streams until both
// directions have ended, with the close policy as a parameter. Used by the
// TLS tunnel, CONNECT tunnels, switched protocols and the dev node.
//
// Buffers are large (each read and write costs a system call), taken only
// while bytes flow: a direction whose source is a bare socket reads at once
// and, when that would block, lets go of its buffer while it waits, so many
// idle relays cost little memory.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <utility>

#include "asio/peer_hung_up.h"

namespace net {

namespace asio = boost::asio;
using boost::system::error_code;

enum class ClosePolicy {
  // Either direction's end closes both streams: for peers that cannot take
  // a half-close (a TLS tunnel, an SSH session's transport).
  BothOnEither,
  // Each direction's end is passed on as a half-close where the destination
  // can carry one (a bare socket's sending side is shut), and the other
  // direction runs on. It still ends when its source fails or has hung up
  // for good, or when it moves nothing for silentBound.
  HalfClose,
};

struct RelayOptions {
  ClosePolicy close = ClosePolicy::BothOnEither;
  // HalfClose: how long the remaining direction may stay silent once the
  // other has ended, so a peer that never speaks holds no descriptors for good.
  std::chrono::steady_clock::duration silentBound = std::chrono::minutes(2);
};

enum class RelayDirection { AToB, BToA };

// How one direction ended.
struct RelayEnd {
  // Reading the source: an end of stream (isEndOfStream), a failure,
  // operation_aborted when the other direction's end closed this one, or
  // timed_out when it stayed silent past the bound.
  error_code read;
  error_code write;  // writing the destination failed
  std::uint64_t bytes = 0;

  // The failure worth reporting, if any: a write's, else a read's that is
  // neither an end of stream nor the relay's own ending of this direction.
  error_code failure() const;
};

// The peer's end of stream, with or without TLS close_notify.
bool isEndOfStream(const error_code& ec);

// Called as each direction ends, before the relay acts on that end.
using RelayHook = std::function<void(RelayDirection, const RelayEnd&)>;

// How the relay reaches one kind of stream. Asio's stream sockets work as
// they are; a stream of another shape specialises this beside its own type.
template <class Stream>
struct RelayStream {
  // The stream itself when it is nothing but a socket: read without waiting
  // first, half-closes, the hang-up check. nullptr for layered streams.
  static Stream* bare(Stream& s) { return &s; }
  static asio::awaitable<std::pair<error_code, std::size_t>> readSome(Stream& s, asio::mutable_buffer b) {
    auto [ec, n] = co_await s.async_read_some(b, asio::as_tuple(asio::use_awaitable));
    co_return std::pair{ec, n};
  }
  static asio::awaitable<error_code> write(Stream& s, asio::const_buffer b) {
    auto [ec, n] = co_await asio::async_write(s, b, asio::as_tuple(asio::use_awaitable));
    co_return ec;
  }
  static void close(Stream& s) {
    error_code ignored;
    s.close(ignored);
  }
};

namespace detail {

inline constexpr std::size_t kRelayBuffer = 256 * 1024;

// Taken on first use and let go of while its direction waits. The first one
// freed lifts malloc's mmap threshold above this size, so taking one again
// after an idle spell comes from the heap and stays cheap.
class RelayBuffer {
 public:
  asio::mutable_buffer get() {
    if (!data_) data_ = std::make_unique_for_overwrite<char[]>(kRelayBuffer);
    return asio::buffer(data_.get(), kRelayBuffer);
  }
  asio::const_buffer first(std::size_t n) const { return asio::buffer(data_.get(), n); }
  void release() { data_.reset(); }

 private:
  std::unique_ptr<char[]> data_;
};

// What the two directions of one relay share.
struct RelayState {
  explicit RelayState(const asio::any_io_executor& executor) : silence(executor) {}
  RelayOptions options;
  asio::steady_timer silence;  // runs while one direction has ended and the other has not
  bool ended[2] = {false, false};
  std::uint64_t moves[2] = {0, 0};  // reads and writes done, per direction
  bool cut[2] = {false, false};     // ended by the silent bound
};

// Waits for the other direction while it moves bytes; true when it stayed
// silent for the whole bound.
asio::awaitable<bool> silentFor(RelayState& state, int other);

}  // namespace detail

// Copies src to dst until src ends or either side fails, with the relay's
// buffers: one direction of a relay, or a message body on its way. The
// count of bytes is of those written. moves, when given, counts each read
// and write done.
template <class Src, class Dst>
asio::awaitable<RelayEnd> copy(Src& src, Dst& dst, std::uint64_t* moves = nullptr) {
  RelayEnd end;
  detail::RelayBuffer buffer;
  std::uint64_t uncounted = 0;
  if (moves == nullptr) moves = &uncounted;
  auto* socket = RelayStream<Src>::bare(src);
  for (;;) {
    // A bare socket is read at once; only when that would block does the
    // direction wait, without its buffer. (Inline: an idle relay holds no
    // frames of helpers while it waits.)
    error_code readError;
    std::size_t n = 0;
    if (socket != nullptr) {
      n = socket->read_some(buffer.get(), readError);
      if (readError == asio::error::would_block || readError == asio::error::try_again) {
        buffer.release();
        auto [waitError] = co_await socket->async_wait(asio::socket_base::wait_read, asio::as_tuple(asio::use_awaitable));
        if (!waitError) continue;
        readError = waitError;
      }
    } else {
      std::tie(readError, n) = co_await RelayStream<Src>::readSome(src, buffer.get());
    }
    if (n > 0) {
      ++*moves;
      end.write = co_await RelayStream<Dst>::write(dst, buffer.first(n));
      if (end.write) break;
      ++*moves;
      end.bytes += n;
    }
    if (readError) {
      end.read = readError;
      break;
    }
  }
  co_return end;
}

// Whether the peer of a bare stream has gone for good: a stream that is
// no system socket says so itself.
template <class Socket>
bool hungUp(Socket& socket) {
  if constexpr (requires { socket.hungUp(); }) {
    return socket.hungUp();
  } else {
    return peerHungUp(static_cast<std::intptr_t>(socket.native_handle()));
  }
}

// Whether a hang-up of the socket's peer can be seen at all.
template <class Socket>
bool tellsHangUps(Socket& socket) {
  if constexpr (requires { socket.tellsHangUps(); }) {
    return socket.tellsHangUps();
  } else {
    return hangUpsTold();
  }
}

// Until the peer of a socket whose end of stream was read hangs up for good
// (or the wait fails). Never, where the system cannot tell: there it waits
// on a timer, since Asio's Windows sockets cannot cancel a wait for errors
// (it is filed under reads), which would hold a relay and its sockets for good.
template <class Socket>
asio::awaitable<void> untilHungUp(Socket& socket) {
  if (!tellsHangUps(socket)) {
    asio::steady_timer never(socket.get_executor(), asio::steady_timer::time_point::max());
    co_await never.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return;
  }
  while (!hungUp(socket)) {
    auto [ec] = co_await socket.async_wait(asio::socket_base::wait_error, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
  }
}

namespace detail {

template <class Src, class Dst>
void closeBoth(Src& src, Dst& dst) {
  RelayStream<Src>::close(src);
  RelayStream<Dst>::close(dst);
}

// A source that has gone for good, not merely ended its side, reads nothing
// of what the other direction would bring: that one ends too, rather than
// wait for a destination that may never speak.
template <class Src>
bool sourceGone(Src& src, const RelayEnd& end) {
  if (end.write) return true;
  if (end.read == asio::error::operation_aborted) return false;
  if (!isEndOfStream(end.read)) return true;
  auto* socket = RelayStream<Src>::bare(src);
  return socket != nullptr && hungUp(*socket);
}

template <class Src, class Dst>
asio::awaitable<void> halfClose(Src& src, Dst& dst, RelayState& state, int self, const RelayEnd& end) {
  using namespace asio::experimental::awaitable_operators;
  if (sourceGone(src, end)) {
    closeBoth(src, dst);
    co_return;
  }
  error_code ignored;
  if (auto* socket = RelayStream<Dst>::bare(dst)) socket->shutdown(asio::socket_base::shutdown_send, ignored);
  auto* source = RelayStream<Src>::bare(src);
  if (source != nullptr) source->shutdown(asio::socket_base::shutdown_receive, ignored);
  const int other = 1 - self;
  if (state.ended[other]) co_return;
  // A source that hangs up later, while the other direction waits for a
  // silent destination, reads nothing more of it either.
  bool cut = false;
  if (source != nullptr) {
    auto outcome = co_await (silentFor(state, other) || untilHungUp(*source));
    if (outcome.index() == 1) {
      closeBoth(src, dst);
      co_return;
    }
    cut = std::get<0>(outcome);
  } else {
    cut = co_await silentFor(state, other);
  }
  if (cut) {
    state.cut[other] = true;
    closeBoth(src, dst);
  }
}

template <class Src, class Dst>
asio::awaitable<void> pump(Src& src, Dst& dst, RelayState& state, int self, const RelayHook& onEnd, std::string early) {
  RelayEnd end;
  if (!early.empty()) end.write = co_await RelayStream<Dst>::write(dst, asio::buffer(early));
  if (!end.write) end = co_await net::copy(src, dst, &state.moves[self]);
  state.ended[self] = true;
  if (state.cut[self]) end.read = asio::error::timed_out;
  state.silence.cancel();  // the other direction's watch, if it runs
  if (onEnd) onEnd(self == 0 ? RelayDirection::AToB : RelayDirection::BToA, end);
  if (state.options.close == ClosePolicy::BothOnEither) {
    closeBoth(src, dst);
  } else {
    co_await halfClose(src, dst, state, self, end);
  }
}

}  // namespace detail

// Relays between a and b until both directions have ended, then closes both.
// early: bytes for b, sent before anything read from a. Both streams belong
// to the caller's strand or thread.
template <class A, class B>
asio::awaitable<void> relay(A& a, B& b, RelayOptions options, RelayHook onEnd = {}, std::string early = {}) {
  using namespace asio::experimental::awaitable_operators;
  detail::RelayState state(co_await asio::this_coro::executor);
  state.options = options;
  error_code ignored;
  if (auto* socket = RelayStream<A>::bare(a)) socket->non_blocking(true, ignored);
  if (auto* socket = RelayStream<B>::bare(b)) socket->non_blocking(true, ignored);
  co_await (detail::pump(a, b, state, 0, onEnd, std::move(early)) && detail::pump(b, a, state, 1, onEnd, std::string()));
  detail::closeBoth(a, b);
}

}  // namespace net
