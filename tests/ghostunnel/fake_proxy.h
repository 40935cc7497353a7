#pragma once

// A scripted HTTP proxy on 127.0.0.1 for one connection: it answers each
// request it reads with the next scripted response; when the last response
// is a 200 it relays bytes to the target port until either side closes.

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/tcp_peers.h"

namespace ghostunnel::fixtures {

class FakeProxy {
 public:
  FakeProxy(std::vector<std::string> responses, std::uint16_t targetPort)
      : responses_(std::move(responses)), targetPort_(targetPort), listener_(testsupport::listenOnLoopback(port_)) {
    worker_ = std::thread([this] { serve(); });
  }
  ~FakeProxy() {
    ::shutdown(listener_, SHUT_RDWR);
    {
      std::lock_guard guard(lock_);
      if (client_ >= 0) ::shutdown(client_, SHUT_RDWR);
    }
    worker_.join();
    ::close(listener_);
  }
  FakeProxy(const FakeProxy&) = delete;
  FakeProxy& operator=(const FakeProxy&) = delete;

  std::uint16_t port() const { return port_; }

  // The request heads read so far, each up to and without its blank line.
  std::vector<std::string> requests() {
    std::lock_guard guard(lock_);
    return requests_;
  }

 private:
  void serve() {
    int fd = ::accept(listener_, nullptr, nullptr);
    if (fd < 0) return;
    {
      std::lock_guard guard(lock_);
      client_ = fd;
    }
    for (const auto& response : responses_) {
      std::string head;
      char c;
      while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) head += c;
      if (head.find("\r\n\r\n") == std::string::npos) break;
      {
        std::lock_guard guard(lock_);
        requests_.push_back(head.substr(0, head.size() - 4));
      }
      testsupport::sendAll(fd, response);
      if (response.starts_with("HTTP/1.1 200")) relay(fd);
    }
    ::shutdown(fd, SHUT_RDWR);
    std::lock_guard guard(lock_);
    ::close(fd);
    client_ = -1;
  }

  void relay(int fd) {
    int target = testsupport::dialLoopback(targetPort_);
    if (target < 0) return;
    auto pump = [](int from, int to) {
      char buffer[16 * 1024];
      for (ssize_t n; (n = ::recv(from, buffer, sizeof buffer, 0)) > 0;)
        if (!testsupport::sendAll(to, std::string(buffer, static_cast<size_t>(n)))) break;
      ::shutdown(from, SHUT_RDWR);
      ::shutdown(to, SHUT_RDWR);
    };
    std::thread back(pump, target, fd);
    pump(fd, target);
    back.join();
    ::close(target);
  }

  std::vector<std::string> responses_;
  std::uint16_t targetPort_;
  std::uint16_t port_ = 0;
  int listener_;
  std::thread worker_;
  std::mutex lock_;
  int client_ = -1;
  std::vector<std::string> requests_;
};

}  // namespace ghostunnel::fixtures
