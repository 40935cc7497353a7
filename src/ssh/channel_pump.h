#pragma once

#include <cstddef>
#include <vector>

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

  int socket_;
  ssh_channel channel_;
  std::vector<char> toSocket_;
  std::size_t toSocketSent_ = 0;
  std::vector<char> toChannel_;
  std::size_t toChannelSent_ = 0;
  bool socketEnded_ = false;   // end of stream or error reading the socket
  bool channelEnded_ = false;  // end of stream or error reading the channel
  bool failed_ = false;        // a write failed: nothing more can be delivered
};

}  // namespace reversessh
