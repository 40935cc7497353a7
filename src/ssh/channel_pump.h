#pragma once

#include <cstddef>
#include <memory>

#include <libssh/libssh.h>

#include "ssh/socket_io.h"
#include "status/channel_state.h"

namespace reversessh {

// Closes the channel, so that the peer frees its end too, and frees it.
void closeAndFree(ssh_channel channel);

// Copies bytes both ways between one TCP socket and one SSH channel, without
// blocking, inside a loop that owns the channel's session. It reads from a
// side only when nothing read from it earlier is still waiting, so the SSH
// window grows only as data leaves; it writes into the channel no more than
// its window allows. An end of stream on one side, once what was read before
// it is delivered, ends that direction only (the socket's sending side is
// shut, or the channel gets its EOF), as TCP does: a device that has sent
// its whole request still gets the answer. Both ends close when both
// directions have ended, when either side fails or the channel closes, or
// when the socket is found hung up after its end of stream.
class ChannelPump {
 public:
  // Takes ownership of both: the socket (non-blocking) is closed and the
  // channel freed by Close() or the destructor. With counters, the pump
  // counts itself as a device connection and the bytes it reads each way.
  ChannelPump(SocketHandle socket, ssh_channel channel, status::ChannelCounters* counters = nullptr);
  ~ChannelPump();
  ChannelPump(const ChannelPump&) = delete;
  ChannelPump& operator=(const ChannelPump&) = delete;

  SocketHandle Socket() const { return socket_; }
  // What the socket needs to be waited for next; kSocketHungUp alone: only
  // whether it hangs up.
  SocketEventBits SocketEvents() const;
  // What a wait found for the socket. The socket is read only after a wait
  // said it is readable, until a read finds it empty.
  void SocketReady(SocketEventBits found);
  // Moves what can be moved now. Returns false once the pump has finished;
  // the caller then drops it.
  bool Step();
  // True when libssh holds channel data that Step would take now: the
  // session's socket will not signal it again.
  bool HasChannelData() const;
  void Close();

 private:
  bool channelToSocket();
  bool socketToChannel();

  // Bytes read from one side and not yet delivered to the other.
  struct Pending {
    std::unique_ptr<char[]> data;
    std::size_t size = 0;  // 0: empty, a read may refill it
    std::size_t sent = 0;
    bool empty() const { return size == 0; }
    void clear() { size = sent = 0; }
  };

  SocketHandle socket_;
  ssh_channel channel_;
  status::ChannelCounters* counters_;  // none: nothing counted
  Pending toSocket_;
  Pending toChannel_;
  // Whether the direction from the socket to the channel is done: its end
  // of stream read and passed on as the channel's EOF.
  bool toChannelDone() const { return socketEnded_ && toChannel_.empty() && channelEofSent_; }
  bool toSocketDone() const { return channelEnded_ && toSocket_.empty() && socketShut_; }

  bool socketReadable_ = true;  // no read has found the socket empty since the last wait said readable
  bool socketEnded_ = false;    // end of stream read from the socket
  bool socketHungUp_ = false;   // a wait found the socket hung up after its end of stream
  bool socketShut_ = false;     // the socket's sending side is shut
  bool channelEnded_ = false;   // the node's EOF read from the channel
  bool channelClosed_ = false;  // the channel closed or failed: nothing more goes into it
  bool channelEofSent_ = false;
  bool failed_ = false;  // a socket failed or a write failed: nothing more can be delivered
};

}  // namespace reversessh
