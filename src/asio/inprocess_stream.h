#pragma once

// A byte stream between two parts of this process, in place of a socket
// pair: a serving loop that makes no Asio calls at one end (non-blocking
// calls, and news of all its streams through one wake-up handle), an Asio
// loop at the other (a stream with a socket's shape). Two bounded buffers
// give back-pressure each way; each side can end its sending half, and a
// close with bytes left unread is a reset for the other side, as for a
// socket.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace net {

namespace asio = boost::asio;
using boost::system::error_code;

namespace detail {
struct StreamState;
}

// The news of one loop's streams: which of them changed since the loop
// last looked. The first news after a look raises the loop's wake-up
// handle; the loop then takes them all at once.
class StreamNews {
 public:
  // raise: called from any thread, at most once between two Take calls.
  explicit StreamNews(std::function<void()> raise) : raise_(std::move(raise)) {}
  // The owners (LoopEnd::SetOwner) of the streams with news; on the loop's
  // thread. Streams closed by the loop meanwhile are left out.
  std::vector<void*> Take();

 private:
  friend struct detail::StreamState;
  void tell(std::shared_ptr<detail::StreamState> state);

  std::function<void()> raise_;
  std::mutex lock_;
  std::vector<std::shared_ptr<detail::StreamState>> told_;
  bool raised_ = false;
};

// While one lives on a thread, the service of far sides that this thread's
// LoopEnds ask for is gathered, and posted when it ends as one task per far
// loop: a burst over many streams wakes each loop once, not once a stream.
class FarServiceBatch {
 public:
  FarServiceBatch();
  ~FarServiceBatch();  // posts what is left
  FarServiceBatch(const FarServiceBatch&) = delete;
  FarServiceBatch& operator=(const FarServiceBatch&) = delete;
  // Posts what was gathered so far; due before the thread waits.
  void Post();

 private:
  friend struct detail::StreamState;
  static FarServiceBatch*& current();
  FarServiceBatch* outer_;
  std::vector<std::shared_ptr<detail::StreamState>> gathered_;
};

// The serving loop's end; used by one thread.
class LoopEnd {
 public:
  struct Transfer {
    enum Outcome { Moved, WouldBlock, Ended, Failed };
    Outcome outcome;
    std::size_t bytes = 0;  // with Moved
  };

  LoopEnd() = default;
  explicit LoopEnd(std::shared_ptr<detail::StreamState> state) : state_(std::move(state)) {}
  LoopEnd(LoopEnd&&) = default;
  LoopEnd& operator=(LoopEnd&& other) noexcept;
  ~LoopEnd() { Close(); }

  explicit operator bool() const { return state_ != nullptr; }
  // Given back by StreamNews::Take when the other side did something this
  // end waited for.
  void SetOwner(void* owner);
  // Moved (some or all), WouldBlock (the buffer is full) or Failed (the
  // other side is gone).
  Transfer Send(const char* data, std::size_t size);
  // Moved, WouldBlock, Ended (the other side's end of stream) or Failed
  // (it reset the stream).
  Transfer Receive(char* buffer, std::size_t size);
  // As Receive, without copying: Moved gives the first bytes buffered, in
  // place at data, which stay there until Consume takes them (or Close).
  Transfer Peek(const char*& data);
  // Takes the first n bytes Peek gave.
  void Consume(std::size_t n);
  // The other side reads an end of stream once it has read what is buffered.
  void ShutdownSend();
  // The other side closed: it takes nothing more.
  bool OtherSideGone() const;
  void Close();

 private:
  std::shared_ptr<detail::StreamState> state_;
};

// The Asio side's end, before it is given to a stream on its loop.
class FarEnd {
 public:
  FarEnd() = default;
  explicit FarEnd(std::shared_ptr<detail::StreamState> state) : state_(std::move(state)) {}
  FarEnd(FarEnd&&) = default;
  FarEnd& operator=(FarEnd&&) = default;
  ~FarEnd();  // one never taken is a closed end
  explicit operator bool() const { return state_ != nullptr; }
  std::shared_ptr<detail::StreamState> Take() { return std::move(state_); }

 private:
  std::shared_ptr<detail::StreamState> state_;
};

// A new stream whose news go to news.
std::pair<LoopEnd, FarEnd> makeInProcessStream(const std::shared_ptr<StreamNews>& news);

using StreamHandler = asio::any_completion_handler<void(error_code, std::size_t)>;
using WaitHandler = asio::any_completion_handler<void(error_code)>;

// The Asio side: what the relay and the HTTP server use of a TCP socket,
// on one loop. Reads and writes complete on the stream's executor.
class InProcessSocket {
 public:
  using executor_type = asio::any_io_executor;

  InProcessSocket(const executor_type& executor, FarEnd end);
  InProcessSocket(InProcessSocket&&) = default;
  InProcessSocket& operator=(InProcessSocket&& other) noexcept;
  ~InProcessSocket();

  executor_type get_executor() const { return executor_; }
  bool is_open() const { return state_ != nullptr; }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, asio::mutable_buffer buffer) { startRead(buffer, StreamHandler(std::move(handler))); },
        token, firstOf<asio::mutable_buffer>(buffers));
  }
  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    std::vector<asio::const_buffer> pieces;
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      if (asio::const_buffer(*it).size() != 0) pieces.emplace_back(*it);
    }
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, std::vector<asio::const_buffer> list) {
          startWrite(std::move(list), StreamHandler(std::move(handler)));
        },
        token, std::move(pieces));
  }
  // wait_read: bytes, an end of stream or a reset to read. wait_error: the
  // loop's end has closed. (wait_write: room in the buffer.)
  template <class Token>
  auto async_wait(asio::socket_base::wait_type what, Token&& token) {
    return asio::async_initiate<Token, void(error_code)>(
        [this](auto handler, asio::socket_base::wait_type type) { startWait(type, WaitHandler(std::move(handler))); },
        token, what);
  }

  // Never waits: would_block when nothing is buffered.
  std::size_t read_some(asio::mutable_buffer buffer, error_code& ec);
  void shutdown(asio::socket_base::shutdown_type what, error_code& ec);
  // Operations under way complete with operation_aborted.
  void cancel(error_code& ec);
  void close(error_code& ec);
  // Always non-blocking already.
  void non_blocking(bool, error_code& ec) { ec = {}; }
  // The loop's end has closed.
  bool hungUp() const;
  // Its hang-ups are always told.
  bool tellsHangUps() const { return true; }

 private:
  template <class Buffer, class Buffers>
  static Buffer firstOf(const Buffers& buffers) {
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      if (Buffer(*it).size() != 0) return Buffer(*it);
    }
    return Buffer();
  }
  void startRead(asio::mutable_buffer buffer, StreamHandler handler);
  void startWrite(std::vector<asio::const_buffer> buffers, StreamHandler handler);
  void startWait(asio::socket_base::wait_type what, WaitHandler handler);

  executor_type executor_;
  std::shared_ptr<detail::StreamState> state_;
};

// How many bytes each direction buffers before its writer must wait.
inline constexpr std::size_t kInProcessBuffer = 256 * 1024;

}  // namespace net
