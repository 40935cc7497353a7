#include <winsock2.h>
#include <ws2tcpip.h>

#include "proxydetect/socket_pair.h"

namespace proxydetect {

bool loopbackPair(curl_socket_t& callerEnd, curl_socket_t& relayEnd) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int length = sizeof address;
  const SOCKET listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (listener == INVALID_SOCKET) return false;
  bool made = ::bind(listener, reinterpret_cast<sockaddr*>(&address), length) == 0 && ::listen(listener, 1) == 0 &&
              ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) == 0;
  callerEnd = made ? ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP) : INVALID_SOCKET;
  made = callerEnd != INVALID_SOCKET && ::connect(callerEnd, reinterpret_cast<sockaddr*>(&address), length) == 0;
  relayEnd = made ? ::accept(listener, nullptr, nullptr) : INVALID_SOCKET;
  ::closesocket(listener);
  if (relayEnd == INVALID_SOCKET) {
    if (callerEnd != INVALID_SOCKET) ::closesocket(callerEnd);
    return false;
  }
  u_long nonBlocking = 1;
  ::ioctlsocket(relayEnd, FIONBIO, &nonBlocking);
  const BOOL on = TRUE;
  ::setsockopt(callerEnd, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
  ::setsockopt(relayEnd, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
  return true;
}

void closeTunnelSocket(curl_socket_t socket) { ::closesocket(socket); }

long sendSome(curl_socket_t socket, const char* data, std::size_t size) {
  const int sent = ::send(socket, data, static_cast<int>(size), 0);
  if (sent >= 0) return sent;
  return ::WSAGetLastError() == WSAEWOULDBLOCK ? 0 : -1;
}

long receiveSome(curl_socket_t socket, char* data, std::size_t size) {
  const int got = ::recv(socket, data, static_cast<int>(size), 0);
  if (got > 0) return got;
  if (got < 0 && ::WSAGetLastError() == WSAEWOULDBLOCK) return 0;
  return -1;
}

void waitFor(curl_socket_t proxy, bool proxyReadable, bool proxyWritable, curl_socket_t local, bool localReadable,
             bool localWritable) {
  WSAPOLLFD sockets[2] = {
      {proxy, static_cast<short>((proxyReadable ? POLLRDNORM : 0) | (proxyWritable ? POLLWRNORM : 0)), 0},
      {local, static_cast<short>((localReadable ? POLLRDNORM : 0) | (localWritable ? POLLWRNORM : 0)), 0},
  };
  ::WSAPoll(sockets, 2, -1);
}

}  // namespace proxydetect
