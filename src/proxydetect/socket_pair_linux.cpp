#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "proxydetect/socket_pair.h"

namespace proxydetect {

bool loopbackPair(curl_socket_t& callerEnd, curl_socket_t& relayEnd) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) return false;
  bool made = ::bind(listener, reinterpret_cast<sockaddr*>(&address), length) == 0 && ::listen(listener, 1) == 0 &&
              ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) == 0;
  callerEnd = made ? ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0) : -1;
  made = callerEnd >= 0 && ::connect(callerEnd, reinterpret_cast<sockaddr*>(&address), length) == 0;
  relayEnd = made ? ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK) : -1;
  ::close(listener);
  if (relayEnd < 0) {
    if (callerEnd >= 0) ::close(callerEnd);
    return false;
  }
  const int on = 1;
  ::setsockopt(callerEnd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  ::setsockopt(relayEnd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return true;
}

void closeTunnelSocket(curl_socket_t socket) { ::close(socket); }

long sendSome(curl_socket_t socket, const char* data, std::size_t size) {
  const ssize_t sent = ::send(socket, data, size, MSG_NOSIGNAL);
  if (sent >= 0) return static_cast<long>(sent);
  return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : -1;
}

long receiveSome(curl_socket_t socket, char* data, std::size_t size) {
  const ssize_t got = ::recv(socket, data, size, 0);
  if (got > 0) return static_cast<long>(got);
  if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return 0;
  return -1;
}

void waitFor(curl_socket_t proxy, bool proxyReadable, bool proxyWritable, curl_socket_t local, bool localReadable,
             bool localWritable) {
  pollfd sockets[2] = {
      {proxy, static_cast<short>((proxyReadable ? POLLIN : 0) | (proxyWritable ? POLLOUT : 0)), 0},
      {local, static_cast<short>((localReadable ? POLLIN : 0) | (localWritable ? POLLOUT : 0)), 0},
  };
  ::poll(sockets, 2, -1);
}

}  // namespace proxydetect
