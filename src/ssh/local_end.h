#pragma once

#include <cstddef>
#include <utility>

#include "asio/inprocess_stream.h"
#include "ssh/socket_io.h"

namespace reversessh {

// Where a forwarded channel's bytes go on this side: a socket (a TCP
// connection to the local endpoint, or a socket pair's end) or an
// in-process stream to the bridging proxy, which needs no descriptor and
// tells its news through the loop's one wake-up handle.
class LocalEnd {
 public:
  explicit LocalEnd(SocketHandle socket) : socket_(socket) {}
  explicit LocalEnd(net::LoopEnd stream) : stream_(std::move(stream)) {}
  LocalEnd(LocalEnd&& other) noexcept
      : socket_(std::exchange(other.socket_, kNoSocket)), stream_(std::move(other.stream_)) {}
  LocalEnd& operator=(LocalEnd&&) = delete;
  ~LocalEnd() { Close(); }

  bool Open() const { return socket_ != kNoSocket || static_cast<bool>(stream_); }
  // The socket to wait on; kNoSocket for a stream, or once closed.
  SocketHandle Socket() const { return socket_; }
  // news of a stream go back to the loop with this owner.
  void SetOwner(void* owner) { stream_.SetOwner(owner); }
  // What the stream's news amount to: it may be read and written again,
  // and whether its other side has closed.
  SocketEventBits StreamEvents() const;

  Transfer Send(const char* data, std::size_t size);
  Transfer Receive(char* buffer, std::size_t size);
  // A stream's bytes can be read in place (Peek, Consume), sparing a copy.
  bool ReadsInPlace() const { return static_cast<bool>(stream_); }
  Transfer Peek(const char*& data);
  void Consume(std::size_t n) { stream_.Consume(n); }
  // The other side reads an end of stream; a socket that refuses is gone,
  // which its own end shows.
  void ShutdownSend();
  void Close();

 private:
  SocketHandle socket_ = kNoSocket;
  net::LoopEnd stream_;
};

}  // namespace reversessh
