#include "ssh/channel_pump.h"

#include <algorithm>
#include <atomic>
#include <cstdint>

namespace reversessh {
namespace {

// Own buffers rather than libssh's 4 KiB connector pieces.
constexpr std::size_t kChunk = 64 * 1024;
// The receive window granted to the node on each channel. libssh keeps it
// near 1.25 MB, which bounds what a device can send per round trip; a read
// that asks for more than the window and the buffered bytes together
// raises the window to what it asks for.
constexpr std::uint32_t kReceiveWindow = 4 * 1024 * 1024;

std::atomic<long long> silentAfterEndMs{2 * 60 * 1000};

std::chrono::milliseconds silentAfterEnd() { return std::chrono::milliseconds(silentAfterEndMs.load()); }

}  // namespace

void closeAndFree(ssh_channel channel) {
  // The peer frees its end only on our CLOSE, also when it closed first,
  // and until both ends are freed each keeps the channel and the data it
  // buffered. libssh's close sends EOF and returns before the CLOSE when
  // that EOF cannot be flushed at once (as often without blocking); the
  // second call finds the EOF sent and sends the CLOSE.
  if (ssh_channel_close(channel) == SSH_AGAIN) ssh_channel_close(channel);
  ssh_channel_free(channel);
}

void setSilentAfterEndForTests(std::chrono::milliseconds bound) { silentAfterEndMs.store(bound.count()); }

ChannelPump::ChannelPump(LocalEnd local, ssh_channel channel, status::ChannelCounters* counters, Closes closes)
    : local_(std::move(local)), channel_(channel), counters_(counters), closes_(closes) {
  toSocket_.data = std::make_unique_for_overwrite<char[]>(kChunk);
  // A stream's bytes are sent from its own buffer.
  if (!local_.ReadsInPlace()) toChannel_.data = std::make_unique_for_overwrite<char[]>(kChunk);
  if (counters_ != nullptr) {
    counters_->OpenConnections.fetch_add(1, std::memory_order_relaxed);
    status::ChannelCounters::Add(counters_->Connections, 1);
  }
  // The data stays in libssh's buffer (the callback takes none of it): the
  // callbacks only say which channel has news.
  ssh_callbacks_init(&callbacks_);
  callbacks_.userdata = this;
  callbacks_.channel_data_function = &ChannelPump::channelData;
  callbacks_.channel_eof_function = &ChannelPump::channelEnd;
  callbacks_.channel_close_function = &ChannelPump::channelEnd;
  ssh_set_channel_callbacks(channel_, &callbacks_);
}

int ChannelPump::channelData(ssh_session, ssh_channel, void*, uint32_t, int, void* self) {
  static_cast<ChannelPump*>(self)->noteChannelNews();
  return 0;
}

void ChannelPump::channelEnd(ssh_session, ssh_channel, void* self) { static_cast<ChannelPump*>(self)->noteChannelNews(); }

void ChannelPump::noteChannelNews() {
  channelNews_ = true;
  if (told_) told_();
}

ChannelPump::~ChannelPump() { Close(); }

SocketEventBits ChannelPump::SocketEvents() const {
  if (!local_.Open() || socketGone_) return 0;
  SocketEventBits events = 0;
  if (!socketEnded_ && toChannel_.empty()) events |= kSocketReadable;
  if (!toSocket_.empty()) events |= kSocketWritable;
  // Past its end of stream the socket may still close for good while the
  // other direction goes on: no read would tell.
  if (events == 0 && socketEnded_) events = kSocketHungUp;
  return events;
}

void ChannelPump::SocketReady(SocketEventBits found) {
  if (found & (kSocketReadable | kSocketHungUp)) socketReadable_ = true;
  if ((found & kSocketHungUp) && socketEnded_) {
    socketGone_ = true;
    toSocket_.clear();  // nobody reads it any more
  }
}

bool ChannelPump::Step(int rounds) {
  if (channel_ == nullptr) return false;
  const auto now = Clock::now();
  moveBytes(rounds, now);
  // Everything a Step finds is acted on in the same Step: a loop that steps
  // pumps on events may not step this one again.
  if (!channelClosed_ && ssh_channel_is_closed(channel_)) channelClosed_ = true;
  passOnEnds();
  if (local_.Open() && socketFinished()) releaseSocket(now);
  if (failed_ || silentTooLong(now) || (!local_.Open() && channelFinished())) {
    Close();
    return false;
  }
  return true;
}

void ChannelPump::moveBytes(int rounds, Clock::time_point now) {
  if (!local_.Open()) return;
  const bool endedBefore = anEndRead();
  bool moved = false;
  bool progress = true;
  for (int round = 0; round < rounds && progress && !failed_; ++round) {
    progress = channelToSocket();
    progress = socketToChannel() || progress;
    moved = moved || progress;
  }
  if (moved || (!endedBefore && anEndRead())) lastMove_ = now;
}

bool ChannelPump::channelFinished() {
  // The channel closes on the peer's CLOSE, which follows both EOFs, or on
  // the peer's EOF where this end starts the CLOSE; data the peer still
  // sends has nowhere to go.
  const int buffered = channelNews_ ? ssh_channel_poll(channel_, 0) : 0;
  if (buffered == 0 || buffered == SSH_EOF) channelNews_ = false;  // nothing to take until a callback tells
  return channelClosed_ || (closes_ == Closes::OnceBothEnded && channelEnded_) || buffered > 0 ||
         buffered == SSH_ERROR || ssh_channel_is_closed(channel_);
}

void ChannelPump::passOnEnds() {
  if (!eofSent_ && !channelClosed_ && !failed_ && socketEnded_ && toChannel_.empty()) {
    eofSent_ = true;
    if (ssh_channel_send_eof(channel_) == SSH_ERROR) failed_ = true;
  }
  if (!socketShut_ && local_.Open() && channelEnded_ && toSocket_.empty()) {
    socketShut_ = true;
    local_.ShutdownSend();
  }
}

bool ChannelPump::socketFinished() const {
  if (failed_ || (eofSent_ && socketShut_)) return true;
  if (socketGone_ && toChannel_.empty()) return true;
  return channelClosed_ && toSocket_.empty();
}

void ChannelPump::releaseSocket(Clock::time_point now) {
  local_.Close();
  lastMove_ = now;  // the wait for the peer's end gets its own bound
}

bool ChannelPump::silentTooLong(Clock::time_point now) const {
  const bool waiting = anEndRead() || !local_.Open();
  return waiting && now - lastMove_ >= silentAfterEnd();
}

std::optional<ChannelPump::Clock::time_point> ChannelPump::Deadline() const {
  if (channel_ == nullptr || !(anEndRead() || !local_.Open())) return std::nullopt;
  return lastMove_ + silentAfterEnd();
}

bool ChannelPump::HasChannelData() const {
  if (channel_ == nullptr || !channelNews_) return false;
  if (!local_.Open()) return ssh_channel_poll(channel_, 0) > 0;  // its EOF alone is no news then
  return toSocket_.empty() && !channelEnded_ && !channelClosed_ && ssh_channel_poll(channel_, 0) != 0;
}

bool ChannelPump::Runnable() const {
  if (channel_ == nullptr) return false;
  if (!local_.Open()) return channelNews_;
  const bool fromChannel = toSocket_.empty() && channelNews_ && !channelEnded_ && !channelClosed_ && !socketGone_;
  const bool fromSocket = toChannel_.empty() && socketReadable_ && !socketEnded_;
  return fromChannel || fromSocket || (!toChannel_.empty() && ssh_channel_window_size(channel_) > 0);
}

bool ChannelPump::WaitsForWindow() const {
  return channel_ != nullptr && local_.Open() && !toChannel_.empty() && !channelClosed_ &&
         ssh_channel_window_size(channel_) == 0;
}

bool ChannelPump::channelToSocket() {
  bool progress = false;
  if (toSocket_.empty() && !channelEnded_ && !channelClosed_ && !socketGone_ && channelNews_) progress = readChannel();
  while (toSocket_.sent < toSocket_.size) {
    const Transfer sent = local_.Send(toSocket_.data.get() + toSocket_.sent, toSocket_.size - toSocket_.sent);
    if (sent.outcome != Transfer::Moved) {
      if (sent.outcome == Transfer::Failed) failed_ = true;
      return progress;
    }
    toSocket_.sent += sent.bytes;
    progress = true;
  }
  toSocket_.clear();
  return progress;
}

bool ChannelPump::readChannel() {
  // Only data already buffered is read: asking a channel with nothing for
  // it would wait, and a closed one would leave its text as the session's
  // error. With data buffered, libssh reads no more packets in the call
  // and copies what is buffered up to what is asked; so the whole window
  // is asked for (which raises it) only when what is buffered fits.
  const int buffered = ssh_channel_poll(channel_, 0);
  int n = buffered;
  if (buffered > 0) {
    const std::uint32_t ask = static_cast<std::size_t>(buffered) <= kChunk ? kReceiveWindow : kChunk;
    n = ssh_channel_read_timeout(channel_, toSocket_.data.get(), ask, 0, 0);
  }
  if (n == 0) channelNews_ = false;
  if (n > 0) {
    // All of it taken, and no end behind it: nothing left to ask for
    // until the next callback.
    if (n == buffered && !ssh_channel_is_eof(channel_) && !ssh_channel_is_closed(channel_)) channelNews_ = false;
    toSocket_.size = static_cast<std::size_t>(n);
    if (counters_ != nullptr) status::ChannelCounters::Add(counters_->BytesFromDevices, toSocket_.size);
    return true;
  }
  if (n == SSH_ERROR || ssh_channel_is_closed(channel_)) {
    channelEnded_ = channelClosed_ = true;
  } else if (n < 0 || ssh_channel_is_eof(channel_)) {
    channelEnded_ = true;
  }
  return false;
}

bool ChannelPump::socketToChannel() {
  bool progress = false;
  if (toChannel_.empty() && !socketEnded_ && socketReadable_) progress = readSocket();
  if (toChannel_.sent < toChannel_.size && channelClosed_) {
    dropToChannel();  // nothing more goes into a closed channel
  } else if (toChannel_.sent < toChannel_.size) {
    progress = writeChannel() || progress;
  }
  if (toChannel_.sent == toChannel_.size) dropToChannel();
  return progress;
}

bool ChannelPump::readSocket() {
  const char* inPlace = nullptr;
  const Transfer read =
      local_.ReadsInPlace() ? local_.Peek(inPlace) : local_.Receive(toChannel_.data.get(), kChunk);
  switch (read.outcome) {
    case Transfer::Moved:
      toChannel_.inPlace = inPlace;
      toChannel_.size = read.bytes;
      if (counters_ != nullptr) status::ChannelCounters::Add(counters_->BytesToDevices, toChannel_.size);
      return true;
    case Transfer::WouldBlock:
      socketReadable_ = false;
      break;
    case Transfer::Ended:
      socketEnded_ = true;
      break;
    case Transfer::Failed:
      failed_ = true;
      break;
  }
  return false;
}

bool ChannelPump::writeChannel() {
  const std::size_t window = ssh_channel_window_size(channel_);
  const std::size_t length = std::min(window, toChannel_.size - toChannel_.sent);
  if (length == 0) {
    if (ssh_channel_is_closed(channel_)) {
      channelEnded_ = channelClosed_ = true;
      dropToChannel();
    }
    return false;
  }
  const int written = ssh_channel_write(channel_, toChannel_.bytes() + toChannel_.sent, static_cast<uint32_t>(length));
  if (written < 0) {
    failed_ = true;
    return false;
  }
  toChannel_.sent += static_cast<std::size_t>(written);
  return written > 0;
}

void ChannelPump::dropToChannel() {
  if (toChannel_.inPlace != nullptr) local_.Consume(toChannel_.size);
  toChannel_.clear();
}

void ChannelPump::Close() {
  if (counters_ != nullptr && (local_.Open() || channel_ != nullptr)) {
    counters_->OpenConnections.fetch_sub(1, std::memory_order_relaxed);
  }
  local_.Close();
  if (channel_ != nullptr) {
    ssh_remove_channel_callbacks(channel_, &callbacks_);
    closeAndFree(channel_);
    channel_ = nullptr;
  }
}

}  // namespace reversessh
