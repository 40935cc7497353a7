#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "ssh/socket_io.h"

#include "asio/descriptors.h"

namespace reversessh {

namespace {

// Lets lookUpAddresses copy an address of either family into storage without checking its length.
static_assert(sizeof(SocketAddress::storage) >= sizeof(sockaddr_storage));

const sockaddr* addressOf(const SocketAddress& address) {
  return reinterpret_cast<const sockaddr*>(address.storage.data());
}

short pollEvents(SocketEventBits bits) {
  short events = 0;
  if (bits & kSocketReadable) events |= POLLIN;
  if (bits & kSocketWritable) events |= POLLOUT;
  return events;
}

// Hang-up and error are reported by poll even when not asked for, so kSocketHungUp can turn up on
// an entry added with no wanted bits.
SocketEventBits eventBits(short revents) {
  SocketEventBits bits = 0;
  if (revents & POLLIN) bits |= kSocketReadable;
  if (revents & POLLOUT) bits |= kSocketWritable;
  if (revents & (POLLHUP | POLLERR)) bits |= kSocketHungUp;
  return bits;
}

std::uint32_t epollEvents(SocketEventBits bits) {
  std::uint32_t events = 0;  // a hang-up and an error are always reported
  if (bits & kSocketReadable) events |= EPOLLIN;
  if (bits & kSocketWritable) events |= EPOLLOUT;
  return events;
}

SocketEventBits eventBits(std::uint32_t events) {
  SocketEventBits bits = 0;
  if (events & EPOLLIN) bits |= kSocketReadable;
  if (events & EPOLLOUT) bits |= kSocketWritable;
  if (events & (EPOLLHUP | EPOLLERR)) bits |= kSocketHungUp;
  return bits;
}

}  // namespace

std::vector<SocketAddress> lookUpAddresses(const std::string& host, int port, std::string& error) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo would repeat an address for stream, datagram and raw
  // sockets.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
  if (rc != 0) {
    error = ::gai_strerror(rc);
    return {};
  }
  std::vector<SocketAddress> addresses;
  for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    SocketAddress address;
    std::memcpy(address.storage.data(), ai->ai_addr, ai->ai_addrlen);
    address.length = ai->ai_addrlen;
    address.ipv4 = ai->ai_family == AF_INET;
    addresses.push_back(address);
  }
  ::freeaddrinfo(found);
  return addresses;
}

std::string numericHost(const SocketAddress& address) {
  // Zero-filled, so a failed getnameinfo gives an empty string.
  char text[NI_MAXHOST] = {};
  ::getnameinfo(addressOf(address), address.length, text, sizeof text, nullptr, 0, NI_NUMERICHOST);
  return text;
}

SocketHandle startConnect(const SocketAddress& address) {
  const int fd = ::socket(addressOf(address)->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return kNoSocket;
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  // EINPROGRESS is the usual result here: the handshake goes on in the background and connectState
  // reports its end.
  if (::connect(fd, addressOf(address), address.length) == 0 || errno == EINPROGRESS) return fd;
  ::close(fd);
  return kNoSocket;
}

ConnectState connectState(SocketHandle socket) {
  pollfd probe{socket, POLLOUT, 0};
  if (::poll(&probe, 1, 0) == 0) return ConnectState::Pending;
  int error = 0;
  socklen_t length = sizeof error;
  // Writable only means the attempt is over; SO_ERROR tells how. Reading it also clears it, so act
  // on a Failed answer when it is given.
  if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return ConnectState::Failed;
  return error == 0 ? ConnectState::Connected : ConnectState::Failed;
}

void closeSocket(SocketHandle socket) { ::close(socket); }

void shutdownSend(SocketHandle socket) { ::shutdown(socket, SHUT_WR); }

bool setNonBlocking(SocketHandle socket) {
  const int flags = ::fcntl(socket, F_GETFL);
  return flags >= 0 && ::fcntl(socket, F_SETFL, flags | O_NONBLOCK) == 0;
}

Transfer sendSome(SocketHandle socket, const char* data, std::size_t size) {
  for (;;) {
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error, where SIGPIPE would
    // by default end the process.
    const ssize_t sent = ::send(socket, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent >= 0) return {Transfer::Moved, static_cast<std::size_t>(sent)};
    if (errno == EINTR) continue;
    return {errno == EAGAIN || errno == EWOULDBLOCK ? Transfer::WouldBlock : Transfer::Failed};
  }
}

Transfer receiveSome(SocketHandle socket, char* buffer, std::size_t size) {
  for (;;) {
    const ssize_t n = ::recv(socket, buffer, size, MSG_DONTWAIT);
    if (n > 0) return {Transfer::Moved, static_cast<std::size_t>(n)};
    if (n == 0) return {Transfer::Ended};
    if (errno == EINTR) continue;
    return {errno == EAGAIN || errno == EWOULDBLOCK ? Transfer::WouldBlock : Transfer::Failed};
  }
}

// A negative limit is raised to 0, since poll takes a negative timeout as no limit at all.
void SocketWait::wait(std::chrono::milliseconds limit) {
  // Kept per thread so that repeated waits reuse its memory.
  thread_local std::vector<pollfd> fds;
  fds.clear();
  for (const Entry& entry : entries_) fds.push_back({entry.socket, pollEvents(entry.wanted), 0});
  ::poll(fds.data(), fds.size(), static_cast<int>(std::max<std::chrono::milliseconds>(limit, {}).count()));
  // Both vectors share one order, so index i is the same socket in each. revents began at 0, so a
  // wait cut short by a signal finds nothing ready.
  for (std::size_t i = 0; i < entries_.size(); ++i) entries_[i].found = eventBits(fds[i].revents);
}

SocketWatch::SocketWatch() : handle_(::epoll_create1(EPOLL_CLOEXEC)) {
  if (handle_ < 0) net::noteIfOutOfDescriptors(boost::system::error_code(errno, boost::system::system_category()));
}

SocketWatch::~SocketWatch() {
  if (handle_ >= 0) ::close(handle_);
}

void SocketWatch::set(SocketHandle socket, SocketEventBits wanted, void* owner) {
  const auto known = watched_.find(socket);
  if (wanted == 0) {
    if (known == watched_.end()) return;
    watched_.erase(known);
    ::epoll_ctl(handle_, EPOLL_CTL_DEL, socket, nullptr);  // fails harmlessly on one closed just now
    return;
  }
  if (known != watched_.end() && known->second.wanted == wanted && known->second.owner == owner) return;
  epoll_event event{};
  event.events = epollEvents(wanted);
  event.data.ptr = owner;
  // A number still known may name a socket opened after the old one closed.
  if (known == watched_.end() || (::epoll_ctl(handle_, EPOLL_CTL_MOD, socket, &event) != 0 && errno == ENOENT)) {
    ::epoll_ctl(handle_, EPOLL_CTL_ADD, socket, &event);
  }
  watched_[socket] = {wanted, owner};
}

const std::vector<SocketWatch::Found>& SocketWatch::wait(std::optional<std::chrono::milliseconds> limit) {
  thread_local std::vector<epoll_event> events;
  events.resize(std::max<std::size_t>(64, std::min<std::size_t>(watched_.size(), 1024)));
  const int timeout = limit ? static_cast<int>(std::max<std::chrono::milliseconds>(*limit, {}).count()) : -1;
  int n = ::epoll_wait(handle_, events.data(), static_cast<int>(events.size()), timeout);
  if (n < 0) n = 0;  // EINTR: the caller looks again
  found_.clear();
  for (int i = 0; i < n; ++i) found_.push_back({events[i].data.ptr, eventBits(events[i].events)});
  return found_;
}

SocketHandle stopSignal() {
  static const int signal = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  return signal;
}

void raiseStopSignal() {
  const std::uint64_t one = 1;
  if (::write(stopSignal(), &one, sizeof one) < 0) {
    // Full only once raised countless times: it is readable then anyway.
  }
}

WakeSignal::WakeSignal() : handle_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (handle_ < 0) {
    net::noteIfOutOfDescriptors(boost::system::error_code(errno, boost::system::system_category()));
    handle_ = kNoSocket;
  }
}

WakeSignal::~WakeSignal() {
  if (handle_ != kNoSocket) ::close(handle_);
}

void WakeSignal::Raise() {
  const std::uint64_t one = 1;
  if (::write(handle_, &one, sizeof one) < 0) {
    // Full only once raised countless times: it is readable then anyway.
  }
}

void WakeSignal::Clear() {
  std::uint64_t count = 0;
  if (::read(handle_, &count, sizeof count) < 0) {
    // Not raised: nothing to clear.
  }
}

std::optional<std::array<SocketHandle, 2>> connectedPair() {
  std::array<int, 2> pair{};
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair.data()) != 0) {
    net::noteIfOutOfDescriptors(boost::system::error_code(errno, boost::system::system_category()));
    return std::nullopt;
  }
  return pair;
}

}  // namespace reversessh
