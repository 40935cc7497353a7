#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>

#include <libssh/callbacks.h>
#include <libssh/libssh.h>

#include "ssh/local_end.h"
#include "ssh/socket_io.h"
#include "status/channel_state.h"

namespace reversessh {

// Closes the channel, so that the peer frees its end too, and frees it.
void closeAndFree(ssh_channel channel);

// Copies bytes both ways between one local socket or in-process stream (the
// "socket" below) and one SSH channel, without
// blocking, inside a loop that owns the channel's session. It reads from a
// side only when nothing read from it earlier is still waiting, so the SSH
// window grows only as data leaves; it writes into the channel no more than
// its window allows.
//
// An end of stream travels on as TCP's half-close does: the socket's, once
// what was read before it is delivered, becomes the channel's EOF; the
// peer's EOF shuts the socket's sending side. The socket is closed once both
// directions have ended, when it fails or hangs up, when the peer closes the
// channel, or when, one side having ended, nothing moves for the silent
// bound. The channel's CLOSE answers the peer's CLOSE (which follows both
// EOFs) rather than going out with our EOF: the peer's last packet then
// gets its acknowledgement at once, where an unacknowledged one would hold
// back the peer's next small packet (Nagle against a delayed ACK). A peer
// that sends no CLOSE is given the silent bound. A node's side closes
// once both EOFs are exchanged instead, as OpenSSH's sshd does, so that
// one of the two ends starts the CLOSE.
class ChannelPump {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Closes { AfterPeersClose, OnceBothEnded };
  static constexpr int kRoundsPerStep = 16;

  // Takes ownership of both: the socket (non-blocking) is closed and the
  // channel freed by Close() or the destructor. With counters, the pump
  // counts itself as a device connection and the bytes it reads each way.
  ChannelPump(LocalEnd local, ssh_channel channel, status::ChannelCounters* counters = nullptr,
              Closes closes = Closes::AfterPeersClose);
  ChannelPump(SocketHandle socket, ssh_channel channel, status::ChannelCounters* counters = nullptr,
              Closes closes = Closes::AfterPeersClose)
      : ChannelPump(LocalEnd(socket), channel, counters, closes) {}
  ~ChannelPump();
  ChannelPump(const ChannelPump&) = delete;
  ChannelPump& operator=(const ChannelPump&) = delete;

  // kNoSocket for a stream, and once the socket is closed while the
  // channel waits for the peer's end.
  SocketHandle Socket() const { return local_.Socket(); }
  // A stream's news come back to the loop with this owner.
  void SetStreamOwner(void* owner) { local_.SetOwner(owner); }
  // What a stream's news amount to, for SocketReady.
  SocketEventBits StreamEvents() const { return local_.StreamEvents(); }
  // What the socket needs to be waited for next; kSocketHungUp alone: only
  // whether it hangs up, past its end of stream.
  SocketEventBits SocketEvents() const;
  // What a wait found for the socket. The socket is read only after a wait
  // said it is readable, until a read finds it empty.
  void SocketReady(SocketEventBits found);
  // Moves what can be moved now, at most `rounds` chunks each way. Returns
  // false once the pump has finished; the caller then drops it.
  bool Step(int rounds = kRoundsPerStep);
  // True when libssh holds channel data that Step would take now: the
  // session's socket will not signal it again.
  bool HasChannelData() const;
  // True when a Step now would move something without waiting for either
  // side: a loop that steps pumps on events steps this one again.
  bool Runnable() const;
  // True when bytes for the channel wait for the peer's window to open,
  // which libssh tells no callback of.
  bool WaitsForWindow() const;
  // Called (from inside a libssh call) when the channel's data, EOF or
  // CLOSE arrives; none: nothing is told.
  void OnChannelNews(std::function<void()> told) { told_ = std::move(told); }
  // When the silent bound runs out, if it runs: Step is due then.
  std::optional<Clock::time_point> Deadline() const;
  void Close();

 private:
  static int channelData(ssh_session, ssh_channel, void*, uint32_t, int, void* self);
  static void channelEnd(ssh_session, ssh_channel, void* self);
  void noteChannelNews();
  // Both ways, up to `rounds` chunks each, while bytes move.
  void moveBytes(int rounds, Clock::time_point now);
  bool channelToSocket();
  // Takes what the channel holds now; true when it took bytes.
  bool readChannel();
  bool socketToChannel();
  bool readSocket();
  bool writeChannel();
  // Done with the bytes read from the socket: delivered, or nowhere to go.
  void dropToChannel();
  bool anEndRead() const { return socketEnded_ || channelEnded_; }
  void passOnEnds();
  bool socketFinished() const;
  void releaseSocket(Clock::time_point now);
  // Once the socket is done with: whether the channel is too.
  bool channelFinished();
  bool silentTooLong(Clock::time_point now) const;

  // Bytes read from one side and not yet delivered to the other.
  struct Pending {
    std::unique_ptr<char[]> data;
    const char* inPlace = nullptr;  // the bytes, when they stay in the stream's buffer
    std::size_t size = 0;           // 0: empty, a read may refill it
    std::size_t sent = 0;
    bool empty() const { return size == 0; }
    const char* bytes() const { return inPlace != nullptr ? inPlace : data.get(); }
    void clear() {
      size = sent = 0;
      inPlace = nullptr;
    }
  };

  LocalEnd local_;
  ssh_channel channel_;
  status::ChannelCounters* counters_;  // none: nothing counted
  Closes closes_;
  Pending toSocket_;
  Pending toChannel_;
  bool socketReadable_ = true;  // no read has found the socket empty since the last wait said readable
  bool socketEnded_ = false;    // its end of stream read
  bool socketGone_ = false;     // failed, or hung up past its end of stream: it takes nothing more
  bool socketShut_ = false;     // its sending side shut after the peer's EOF
  bool channelEnded_ = false;   // the peer's EOF read
  bool channelClosed_ = false;  // the peer closed the channel, or it failed: it takes nothing more
  bool eofSent_ = false;
  bool failed_ = false;  // a write into the channel failed: the channel is done with
  // The channel may hold data, an EOF or a CLOSE not yet taken: asking an
  // empty channel costs libssh a poll of the session's socket.
  bool channelNews_ = true;
  ssh_channel_callbacks_struct callbacks_{};
  std::function<void()> told_;
  // Since when the side still open has been silent, once one has ended.
  Clock::time_point lastMove_ = Clock::now();
};

// How long the side still open may stay silent once the other has ended,
// 2 minutes as for a CONNECT tunnel; tests shorten it.
void setSilentAfterEndForTests(std::chrono::milliseconds bound);

}  // namespace reversessh
