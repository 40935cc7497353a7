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
// its window allows. When either direction ends (end of stream or error) the
// bytes already read are delivered and then both ends are closed.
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
  // What the socket needs to be waited for next.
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
  bool socketReadable_ = true;  // no read has found the socket empty since the last wait said readable
  bool socketEnded_ = false;   // end of stream or error reading the socket
  bool channelEnded_ = false;  // end of stream or error reading the channel
  bool failed_ = false;        // a write failed: nothing more can be delivered
};

}  // namespace reversessh
