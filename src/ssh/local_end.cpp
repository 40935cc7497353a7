#include "ssh/local_end.h"

namespace reversessh {
namespace {

Transfer fromStream(net::LoopEnd::Transfer moved) {
  switch (moved.outcome) {
    case net::LoopEnd::Transfer::Moved:
      return {Transfer::Moved, moved.bytes};
    case net::LoopEnd::Transfer::WouldBlock:
      return {Transfer::WouldBlock};
    case net::LoopEnd::Transfer::Ended:
      return {Transfer::Ended};
    case net::LoopEnd::Transfer::Failed:
      break;
  }
  return {Transfer::Failed};
}

}  // namespace

SocketEventBits LocalEnd::StreamEvents() const {
  if (!stream_) return 0;
  return kSocketReadable | kSocketWritable | (stream_.OtherSideGone() ? kSocketHungUp : 0);
}

Transfer LocalEnd::Send(const char* data, std::size_t size) {
  if (stream_) return fromStream(stream_.Send(data, size));
  return sendSome(socket_, data, size);
}

Transfer LocalEnd::Receive(char* buffer, std::size_t size) {
  if (stream_) return fromStream(stream_.Receive(buffer, size));
  return receiveSome(socket_, buffer, size);
}

Transfer LocalEnd::Peek(const char*& data) { return fromStream(stream_.Peek(data)); }

void LocalEnd::ShutdownSend() {
  if (stream_) {
    stream_.ShutdownSend();
  } else if (socket_ != kNoSocket) {
    shutdownSend(socket_);
  }
}

void LocalEnd::Close() {
  stream_.Close();
  if (socket_ != kNoSocket) closeSocket(socket_);
  socket_ = kNoSocket;
}

}  // namespace reversessh
