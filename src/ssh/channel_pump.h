#pragma once

#include <cstddef>
#include <memory>

#include <libssh/libssh.h>

namespace reversessh {

// Copies bytes both ways between one TCP socket and one SSH channel, without
// blocking, inside a loop that owns the channel's session. It reads from a
// side only when nothing read from it earlier is still waiting, so the SSH
// window grows only as data leaves; it writes into the channel no more than
// its window allows. When either direction ends (end of stream or error) the
// bytes already read are delivered and then both ends are closed.
class ChannelPump {
 public:
  // Takes ownership of both: the socket is closed and the channel freed by
  // Close() or the destructor.
  ChannelPump(int socketFd, ssh_channel channel);
  ~ChannelPump();
  ChannelPump(const ChannelPump&) = delete;
  ChannelPump& operator=(const ChannelPump&) = delete;

  int Socket() const { return socket_; }
  // The poll events the socket needs next.
  short SocketEvents() const;
  // What a poll found for the socket. The socket is read only after a poll
  // said it is readable, until a read finds it empty.
  void SocketReady(short revents);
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

  int socket_;
  ssh_channel channel_;
  Pending toSocket_;
  Pending toChannel_;
  bool socketReadable_ = true;  // no read has found the socket empty since the last poll said readable
  bool socketEnded_ = false;   // end of stream or error reading the socket
  bool channelEnded_ = false;  // end of stream or error reading the channel
  bool failed_ = false;        // a write failed: nothing more can be delivered
};

}  // namespace reversessh
