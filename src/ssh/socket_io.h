#pragma once

// The raw socket calls of the SSH serving loops, whose forms differ between
// POSIX sockets and Winsock: the two files beside this one hold them. The
// sockets are non-blocking: only the name lookup and SocketWait::wait wait.

#include <array>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <libssh/libssh.h>  // socket_t

namespace reversessh {

// A socket as the system names it: a descriptor on Linux, a SOCKET on
// Windows (what ssh_get_fd gives).
using SocketHandle = socket_t;
inline constexpr SocketHandle kNoSocket = SSH_INVALID_SOCKET;

// An address a name resolved to, kept in the form the system's calls take.
struct SocketAddress {
  alignas(8) std::array<unsigned char, 128> storage{};  // a sockaddr_storage
  unsigned length = 0;
  bool ipv4 = false;
};

// The addresses of host:port for a TCP connection. On failure none, with the
// system's reason in error.
std::vector<SocketAddress> lookUpAddresses(const std::string& host, int port, std::string& error);
// The address as a numeric host ("127.0.0.1", "::1").
std::string numericHost(const SocketAddress& address);

// Starts a TCP connect on a new non-blocking socket with Nagle's delay off
// (forwarded requests are small writes; never wait to merge them).
// kNoSocket when the connect failed at once.
SocketHandle startConnect(const SocketAddress& address);
enum class ConnectState { Pending, Connected, Failed };
// Where a connect that startConnect began stands now.
ConnectState connectState(SocketHandle socket);

void closeSocket(SocketHandle socket);
// Ends the sending side: the peer reads an end of stream and may still send.
void shutdownSend(SocketHandle socket);

// Makes a send or receive on the socket return at once with what it could
// move, never wait. false: the system refused.
bool setNonBlocking(SocketHandle socket);

// What one non-blocking send or receive did.
struct Transfer {
  enum Outcome { Moved, WouldBlock, Ended, Failed };
  Outcome outcome;
  std::size_t bytes = 0;  // with Moved
};
// Moved (some or all bytes), WouldBlock or Failed.
Transfer sendSome(SocketHandle socket, const char* data, std::size_t size);
// Moved, WouldBlock, Ended (the peer's end of stream) or Failed.
Transfer receiveSome(SocketHandle socket, char* buffer, std::size_t size);

// What a wait asks for and finds on a socket, as bits.
using SocketEventBits = unsigned;
inline constexpr SocketEventBits kSocketReadable = 1u << 0;  // bytes or an end of stream to read
inline constexpr SocketEventBits kSocketWritable = 1u << 1;
// Closed or failed. Found with anything asked for; asked for alone, the
// socket is waited for only where the system tells a hang-up from a peer's
// half-close (not WSAPoll).
inline constexpr SocketEventBits kSocketHungUp = 1u << 2;

// Sockets waited on together: poll on Linux, WSAPoll on Windows. WSAPoll
// does not report a connect that failed, so a loop waiting for connects
// bounds its wait and asks connectState as well.
class SocketWait {
 public:
  void clear() { entries_.clear(); }
  // Sockets are numbered in the order they were added, from 0.
  void add(SocketHandle socket, SocketEventBits wanted) { entries_.push_back({socket, wanted, 0}); }
  std::size_t size() const { return entries_.size(); }
  // Until a socket is ready or the limit has passed.
  void wait(std::chrono::milliseconds limit);
  SocketEventBits ready(std::size_t index) const { return entries_[index].found; }

 private:
  struct Entry {
    SocketHandle socket;
    SocketEventBits wanted;
    SocketEventBits found;
  };
  std::vector<Entry> entries_;
};

// Sockets watched for as long as they are asked for, so that a wait costs
// what is ready rather than what is watched: epoll on Linux; WSAPoll on
// Windows, over all of them (it keeps no set). Each socket has an owner,
// given back with what a wait found on it. A socket is closed only after
// it is no longer watched, or right before (epoll drops a closed one).
class SocketWatch {
 public:
  SocketWatch();
  ~SocketWatch();
  SocketWatch(const SocketWatch&) = delete;
  SocketWatch& operator=(const SocketWatch&) = delete;

  // Watches the socket for `wanted` from now on; 0: no longer.
  void set(SocketHandle socket, SocketEventBits wanted, void* owner);
  struct Found {
    void* owner;
    SocketEventBits found;
  };
  // Until a watched socket is ready or the limit has passed (none: no
  // limit); what was found, valid until the next wait.
  const std::vector<Found>& wait(std::optional<std::chrono::milliseconds> limit);

 private:
  struct Watched {
    SocketEventBits wanted;
    void* owner;
  };
  std::unordered_map<SocketHandle, Watched> watched_;
  std::vector<Found> found_;
  SocketHandle handle_;  // the epoll instance; unused on Windows
};

// A handle that reads as readable for good once raised: loops that would
// otherwise wait without a limit watch it to see a stop at once.
SocketHandle stopSignal();
void raiseStopSignal();

// A handle a loop waits on beside its sockets, raised from any thread: an
// eventfd on Linux; on Windows a loopback UDP socket that sends itself a
// datagram (WSAPoll waits on sockets alone).
class WakeSignal {
 public:
  WakeSignal();
  ~WakeSignal();
  WakeSignal(const WakeSignal&) = delete;
  WakeSignal& operator=(const WakeSignal&) = delete;

  // kNoSocket when the system gave none (out of descriptors).
  SocketHandle Handle() const { return handle_; }
  void Raise();
  // Readable no more until raised again; before looking at what raised it.
  void Clear();

 private:
  SocketHandle handle_ = kNoSocket;
  SocketAddress self_;  // where the Windows socket sends its datagram
};

// Two connected non-blocking stream sockets (a socket pair), or none when
// the system refused; always none on Windows.
std::optional<std::array<SocketHandle, 2>> connectedPair();

}  // namespace reversessh
