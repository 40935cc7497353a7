#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "ssh/socket_io.h"

namespace reversessh {

namespace {

static_assert(sizeof(SocketAddress::storage) >= sizeof(sockaddr_storage));

// Asio starts Winsock for its own sockets, but these calls may come first.
// Started once and left up for the life of the process.
void startWinsock() {
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)started;
}

const sockaddr* addressOf(const SocketAddress& address) {
  return reinterpret_cast<const sockaddr*>(address.storage.data());
}

// The system's text for a Winsock error, as UTF-8. (gai_strerror keeps its
// text in one buffer for all threads.)
std::string errorText(int code) {
  wchar_t* message = nullptr;
  FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                 static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&message), 0, nullptr);
  if (message == nullptr) return "error " + std::to_string(code);
  const int size = WideCharToMultiByte(CP_UTF8, 0, message, -1, nullptr, 0, nullptr, nullptr);
  std::string text(static_cast<std::size_t>(std::max(size, 1)), '\0');
  WideCharToMultiByte(CP_UTF8, 0, message, -1, text.data(), size, nullptr, nullptr);
  LocalFree(message);
  text.resize(std::strlen(text.c_str()));
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.')) text.pop_back();
  return text;
}

// WSAPoll accepts only the normal-data flags (POLLPRI makes it fail).
SHORT pollEvents(SocketEventBits bits) {
  SHORT events = 0;
  if (bits & kSocketReadable) events |= POLLRDNORM;
  if (bits & kSocketWritable) events |= POLLWRNORM;
  return events;
}

SocketEventBits eventBits(SHORT revents) {
  SocketEventBits bits = 0;
  if (revents & POLLRDNORM) bits |= kSocketReadable;
  if (revents & POLLWRNORM) bits |= kSocketWritable;
  if (revents & (POLLHUP | POLLERR)) bits |= kSocketHungUp;
  return bits;
}

void setNoDelay(SOCKET socket) {
  const BOOL on = TRUE;
  setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
}

// Not inherited by child processes (close-on-exec on Linux).
SOCKET newStreamSocket(int family) {
  return WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
}

int sizeFor(std::size_t size) { return static_cast<int>(std::min<std::size_t>(size, INT_MAX)); }

}  // namespace

std::vector<SocketAddress> lookUpAddresses(const std::string& host, int port, std::string& error) {
  startWinsock();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
  if (rc != 0) {
    error = errorText(rc);
    return {};
  }
  std::vector<SocketAddress> addresses;
  for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    SocketAddress address;
    std::memcpy(address.storage.data(), ai->ai_addr, ai->ai_addrlen);
    address.length = static_cast<unsigned>(ai->ai_addrlen);
    address.ipv4 = ai->ai_family == AF_INET;
    addresses.push_back(address);
  }
  freeaddrinfo(found);
  return addresses;
}

std::string numericHost(const SocketAddress& address) {
  char text[NI_MAXHOST] = {};
  getnameinfo(addressOf(address), static_cast<socklen_t>(address.length), text, sizeof text, nullptr, 0,
              NI_NUMERICHOST);
  return text;
}

SocketHandle startConnect(const SocketAddress& address) {
  startWinsock();
  const SOCKET socket = newStreamSocket(addressOf(address)->sa_family);
  if (socket == INVALID_SOCKET) return kNoSocket;
  if (setNonBlocking(socket)) {
    setNoDelay(socket);
    // A non-blocking connect under way reports WSAEWOULDBLOCK (EINPROGRESS on Linux).
    if (connect(socket, addressOf(address), static_cast<int>(address.length)) == 0 ||
        WSAGetLastError() == WSAEWOULDBLOCK) {
      return socket;
    }
  }
  closesocket(socket);
  return kNoSocket;
}

ConnectState connectState(SocketHandle socket) {
  // select, not WSAPoll: WSAPoll does not report a connect that failed,
  // select puts it in the exception set.
  fd_set writable;
  fd_set failed;
  FD_ZERO(&writable);
  FD_ZERO(&failed);
  FD_SET(socket, &writable);
  FD_SET(socket, &failed);
  timeval noWait{0, 0};
  if (select(0, nullptr, &writable, &failed, &noWait) == SOCKET_ERROR) return ConnectState::Failed;
  if (FD_ISSET(socket, &failed)) return ConnectState::Failed;
  return FD_ISSET(socket, &writable) ? ConnectState::Connected : ConnectState::Pending;
}

void closeSocket(SocketHandle socket) { closesocket(socket); }

void shutdownSend(SocketHandle socket) { ::shutdown(socket, SD_SEND); }

bool setNonBlocking(SocketHandle socket) {
  u_long on = 1;
  return ioctlsocket(socket, FIONBIO, &on) == 0;
}

// Winsock raises no signal on a closed connection, and the sockets here are
// non-blocking, so no flags are needed.
Transfer sendSome(SocketHandle socket, const char* data, std::size_t size) {
  const int sent = send(socket, data, sizeFor(size), 0);
  if (sent != SOCKET_ERROR) return {Transfer::Moved, static_cast<std::size_t>(sent)};
  return {WSAGetLastError() == WSAEWOULDBLOCK ? Transfer::WouldBlock : Transfer::Failed};
}

Transfer receiveSome(SocketHandle socket, char* buffer, std::size_t size) {
  const int n = recv(socket, buffer, sizeFor(size), 0);
  if (n > 0) return {Transfer::Moved, static_cast<std::size_t>(n)};
  if (n == 0) return {Transfer::Ended};
  return {WSAGetLastError() == WSAEWOULDBLOCK ? Transfer::WouldBlock : Transfer::Failed};
}

void SocketWait::wait(std::chrono::milliseconds limit) {
  thread_local std::vector<WSAPOLLFD> fds;
  fds.clear();
  for (const Entry& entry : entries_) {
    WSAPOLLFD fd{};
    // A hang-up watch alone is left out (WSAPoll ignores a negative fd):
    // WSAPoll reports a peer's half-close as a hang-up, at once and every round.
    fd.fd = entry.wanted == kSocketHungUp ? INVALID_SOCKET : entry.socket;
    fd.events = pollEvents(entry.wanted);
    fds.push_back(fd);
  }
  const int timeout = static_cast<int>(std::max<std::chrono::milliseconds>(limit, {}).count());
  if (fds.empty()) {
    Sleep(static_cast<DWORD>(timeout));  // WSAPoll refuses an empty set
  } else if (WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), timeout) == SOCKET_ERROR) {
    for (auto& fd : fds) fd.revents = 0;
  }
  for (std::size_t i = 0; i < entries_.size(); ++i) entries_[i].found = eventBits(fds[i].revents);
}

SocketWatch::SocketWatch() : handle_(kNoSocket) {}

SocketWatch::~SocketWatch() = default;

void SocketWatch::set(SocketHandle socket, SocketEventBits wanted, void* owner) {
  if (wanted == 0) {
    watched_.erase(socket);
  } else {
    watched_[socket] = {wanted, owner};
  }
}

const std::vector<SocketWatch::Found>& SocketWatch::wait(std::optional<std::chrono::milliseconds> limit) {
  thread_local std::vector<WSAPOLLFD> fds;
  thread_local std::vector<void*> owners;
  fds.clear();
  owners.clear();
  for (const auto& [socket, watched] : watched_) {
    // A hang-up watch alone is left out: WSAPoll reports a peer's
    // half-close as a hang-up, at once and every round.
    if (watched.wanted == kSocketHungUp) continue;
    WSAPOLLFD fd{};
    fd.fd = socket;
    fd.events = pollEvents(watched.wanted);
    fds.push_back(fd);
    owners.push_back(watched.owner);
  }
  const int timeout = limit ? static_cast<int>(std::max<std::chrono::milliseconds>(*limit, {}).count()) : -1;
  found_.clear();
  if (fds.empty()) {
    Sleep(timeout < 0 ? INFINITE : static_cast<DWORD>(timeout));  // WSAPoll refuses an empty set
  } else if (WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), timeout) != SOCKET_ERROR) {
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].revents != 0) found_.push_back({owners[i], eventBits(fds[i].revents)});
    }
  }
  return found_;
}

// A UDP socket on the loopback address that sends itself a datagram when
// raised, never read: WSAPoll waits on sockets alone.
namespace {
struct StopSocket {
  SOCKET socket = INVALID_SOCKET;
  sockaddr_in address{};
  StopSocket() {
    startWinsock();
    socket = WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof address;
    if (socket == INVALID_SOCKET || bind(socket, reinterpret_cast<const sockaddr*>(&address), length) != 0 ||
        getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    setNonBlocking(socket);
  }
};
StopSocket& stopSocket() {
  static StopSocket stop;
  return stop;
}
}  // namespace

SocketHandle stopSignal() { return stopSocket().socket; }

void raiseStopSignal() {
  StopSocket& stop = stopSocket();
  const char one = 1;
  sendto(stop.socket, &one, 1, 0, reinterpret_cast<const sockaddr*>(&stop.address), sizeof stop.address);
}

WakeSignal::WakeSignal() {
  startWinsock();
  handle_ = WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (handle_ == INVALID_SOCKET) return;
  auto* address = reinterpret_cast<sockaddr_in*>(self_.storage.data());
  address->sin_family = AF_INET;
  address->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int length = sizeof(sockaddr_in);
  if (bind(handle_, reinterpret_cast<const sockaddr*>(address), length) != 0 ||
      getsockname(handle_, reinterpret_cast<sockaddr*>(address), &length) != 0 || !setNonBlocking(handle_)) {
    closesocket(handle_);
    handle_ = kNoSocket;
    return;
  }
  self_.length = static_cast<unsigned>(length);
}

WakeSignal::~WakeSignal() {
  if (handle_ != kNoSocket) closesocket(handle_);
}

void WakeSignal::Raise() {
  const char one = 1;
  sendto(handle_, &one, 1, 0, reinterpret_cast<const sockaddr*>(self_.storage.data()), static_cast<int>(self_.length));
}

void WakeSignal::Clear() {
  char datagram[16];
  while (recv(handle_, datagram, sizeof datagram, 0) > 0) {
  }
}

// None: Winsock has no socket pairs.
std::optional<std::array<SocketHandle, 2>> connectedPair() { return std::nullopt; }

}  // namespace reversessh
