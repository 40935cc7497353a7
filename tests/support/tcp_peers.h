#pragma once

// Plain TCP peers for tests on 127.0.0.1: a listening socket on a port the
// system picks, a blocking client with bounded waits, and an echo server.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>

namespace testsupport {

inline sockaddr_in loopbackAddress(uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// A listening socket on 127.0.0.1 and a port the system picks.
inline int listenOnLoopback(uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = loopbackAddress(0);
  socklen_t length = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("cannot listen on 127.0.0.1");
  }
  port = ntohs(address.sin_port);
  return fd;
}

// Connects to 127.0.0.1:port; -1 when refused.
inline int dialLoopback(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in address = loopbackAddress(port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline bool sendAll(int fd, const std::string& data) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads until `size` bytes, end of stream, or `idle` without any byte.
inline std::string receiveUpTo(int fd, std::size_t size, std::chrono::milliseconds idle) {
  std::string data;
  std::string buffer(64 * 1024, '\0');
  while (data.size() < size) {
    pollfd wait{fd, POLLIN, 0};
    if (::poll(&wait, 1, static_cast<int>(idle.count())) != 1) break;
    const ssize_t n = ::recv(fd, buffer.data(), std::min(buffer.size(), size - data.size()), 0);
    if (n <= 0) break;
    data.append(buffer.data(), static_cast<std::size_t>(n));
  }
  return data;
}

// True when the peer closed the connection within the timeout.
inline bool closedByPeer(int fd, std::chrono::milliseconds timeout) {
  pollfd wait{fd, POLLIN, 0};
  if (::poll(&wait, 1, static_cast<int>(timeout.count())) != 1) return false;
  char byte;
  return ::recv(fd, &byte, 1, 0) <= 0;
}

// A device connected to 127.0.0.1:port sends `payload` while reading what
// comes back; gives the bytes received (at most as many as it sent), or none
// when it could not connect.
inline std::optional<std::string> roundTrip(uint16_t port, const std::string& payload,
                                            std::chrono::milliseconds idle = std::chrono::seconds(10)) {
  const int device = dialLoopback(port);
  if (device < 0) return std::nullopt;
  std::thread writer([&] { sendAll(device, payload); });
  std::string received = receiveUpTo(device, payload.size(), idle);
  writer.join();
  ::close(device);
  return received;
}

inline std::string randomBytes(std::size_t size, unsigned seed = 7) {
  std::mt19937 random(seed);
  std::string data(size, '\0');
  for (char& c : data) c = static_cast<char>(random());
  return data;
}

// Echoes every byte back on each connection until the peer closes it.
class EchoServer {
 public:
  EchoServer() : listener_(listenOnLoopback(port_)) {
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~EchoServer() {
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    ::close(listener_);
    std::lock_guard guard(lock_);
    for (auto& [fd, thread] : connections_) ::shutdown(fd, SHUT_RDWR);
    for (auto& [fd, thread] : connections_) {
      thread.join();
      ::close(fd);
    }
  }
  EchoServer(const EchoServer&) = delete;
  EchoServer& operator=(const EchoServer&) = delete;

  uint16_t port() const { return port_; }

 private:
  void acceptLoop() {
    for (;;) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      std::lock_guard guard(lock_);
      connections_.emplace_back(fd, std::thread([fd] {
                                  std::string buffer(64 * 1024, '\0');
                                  for (;;) {
                                    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
                                    if (n <= 0 || !sendAll(fd, buffer.substr(0, static_cast<std::size_t>(n)))) break;
                                  }
                                  ::shutdown(fd, SHUT_RDWR);  // closed by the destructor
                                }));
    }
  }

  uint16_t port_ = 0;
  int listener_;
  std::thread acceptor_;
  std::mutex lock_;
  std::list<std::pair<int, std::thread>> connections_;
};

}  // namespace testsupport
