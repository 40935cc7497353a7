#pragma once

// An HTTP proxy on 127.0.0.1 that demands one exact Basic credential and
// records every request head it reads, so a test sees the bytes a client
// sent. A request with that credential is served: CONNECT by a tunnel to the
// named loopback port, any other request forwarded to the loopback host of
// its absolute URL. Every other request gets 407 and a close. Made without
// credentials, it serves only requests that carry none. It listens on
// 127.0.0.1, or on [::1] when asked.

#include <arpa/inet.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "components/base64.h"
#include "support/tcp_peers.h"

namespace testsupport {

class AuthenticatingProxy {
 public:
  enum class Listen { Ipv4, Ipv6 };

  // challenge: what its 407 offers.
  AuthenticatingProxy(const std::string& user, const std::string& password, Listen listen = Listen::Ipv4,
                      std::string challenge = "Basic realm=\"test\"")
      : expected_("Basic " + components::encodeBase64(user + ":" + password)),
        challenge_(std::move(challenge)),
        listener_(listen == Listen::Ipv4 ? listenOnLoopback(port_) : listenOnIpv6Loopback(port_)) {
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~AuthenticatingProxy() {
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    ::close(listener_);
    std::list<std::thread> workers;
    {
      std::lock_guard guard(lock_);
      stopping_ = true;
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
      workers.swap(workers_);
    }
    for (auto& worker : workers) worker.join();
  }
  // Demands no credentials: serves only requests without Proxy-Authorization.
  explicit AuthenticatingProxy(std::nullopt_t, Listen listen = Listen::Ipv4)
      : listener_(listen == Listen::Ipv4 ? listenOnLoopback(port_) : listenOnIpv6Loopback(port_)) {
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  AuthenticatingProxy(const AuthenticatingProxy&) = delete;
  AuthenticatingProxy& operator=(const AuthenticatingProxy&) = delete;

  std::uint16_t port() const { return port_; }

  // The request heads read so far, each without its blank line.
  std::vector<std::string> requests() const {
    std::lock_guard guard(lock_);
    return requests_;
  }

  // The value of a field in a recorded head (first of that name), or empty.
  static std::string field(const std::string& head, const std::string& name) {
    // Starts at the first line break, so the request line is never taken for a field. For the name
    // "Host" and the line "Host: x", the colon must be at index 4 and the value starts after the
    // spaces that follow it.
    for (std::size_t at = head.find("\r\n"); at != std::string::npos; at = head.find("\r\n", at + 2)) {
      const std::size_t end = head.find("\r\n", at + 2);
      const std::string line = head.substr(at + 2, end == std::string::npos ? std::string::npos : end - at - 2);
      if (line.size() > name.size() && line[name.size()] == ':' && strncasecmp(line.c_str(), name.c_str(), name.size()) == 0) {
        return line.substr(line.find_first_not_of(' ', name.size() + 1));
      }
    }
    return {};
  }

 private:
  static int listenOnIpv6Loopback(std::uint16_t& port) {
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    socklen_t length = sizeof address;
    // The address leaves the port at 0, so the system chooses one and getsockname reads it back.
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 64) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("cannot listen on [::1]");
    }
    port = ntohs(address.sin6_port);
    return fd;
  }

  void acceptLoop() {
    for (int fd; (fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
      std::lock_guard guard(lock_);
      if (stopping_) {
        ::close(fd);
        continue;
      }
      // Registered before its worker starts, so the destructor can reach the socket from the
      // start.
      open_.insert(fd);
      workers_.emplace_back([this, fd] {
        serve(fd);
        forget(fd);
      });
    }
  }

  // Erasing and closing under one lock keeps the destructor from shutting down a number that has
  // already been closed and given to another socket.
  void forget(int fd) {
    std::lock_guard guard(lock_);
    open_.erase(fd);
    ::close(fd);
  }

  // A connection of our own to 127.0.0.1, registered so the destructor can
  // end it; -1 when refused.
  int dialTarget(const std::string& authority) {
    const std::size_t colon = authority.rfind(':');
    const std::string host = authority.substr(0, colon);
    if (colon == std::string::npos || (host != "127.0.0.1" && host != "localhost")) return -1;
    const int fd = dialLoopback(static_cast<std::uint16_t>(std::stoi(authority.substr(colon + 1))));
    if (fd < 0) return -1;
    std::lock_guard guard(lock_);
    // A dial may finish after the destructor has gone through the open sockets. Registered then,
    // it would never be shut down and its worker could block for good.
    if (stopping_) {
      ::close(fd);
      return -1;
    }
    open_.insert(fd);
    return fd;
  }

  void serve(int fd) {
    std::string head;
    char c = 0;
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 64 * 1024 && ::recv(fd, &c, 1, 0) == 1) {
      head += c;
    }
    if (!head.ends_with("\r\n\r\n")) return;
    head.resize(head.size() - 4);
    {
      std::lock_guard guard(lock_);
      requests_.push_back(head);
    }
    if (field(head, "Proxy-Authorization") != expected_) {
      sendAll(fd, "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: " + challenge_ +
                      "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return;
    }
    const std::string requestLine = head.substr(0, head.find("\r\n"));
    const std::string method = requestLine.substr(0, requestLine.find(' '));
    std::string target = requestLine.substr(method.size() + 1);
    target.resize(target.rfind(' '));
    int upstream = -1;
    if (method == "CONNECT") {
      upstream = dialTarget(target);
      if (upstream < 0) return;
      if (!sendAll(fd, "HTTP/1.1 200 Connection established\r\n\r\n")) return forget(upstream);
    } else {
      // "http://host:port/path": the origin gets "path" and the fields
      // without the proxy's own.
      const std::size_t authorityStart = target.find("://") + 3;
      const std::size_t pathStart = target.find('/', authorityStart);
      upstream = dialTarget(target.substr(authorityStart, pathStart - authorityStart));
      std::string forwarded = method + " " + target.substr(pathStart) + requestLine.substr(requestLine.rfind(' '));
      for (std::size_t at = head.find("\r\n"); at != std::string::npos; at = head.find("\r\n", at + 2)) {
        const std::size_t end = head.find("\r\n", at + 2);
        const std::string line = head.substr(at + 2, end == std::string::npos ? std::string::npos : end - at - 2);
        if (strncasecmp(line.c_str(), "Proxy-", 6) != 0) forwarded += "\r\n" + line;
      }
      if (upstream < 0) return;
      if (!sendAll(upstream, forwarded + "\r\n\r\n")) return forget(upstream);
    }
    relay(fd, upstream);
    forget(upstream);
  }

  static void relay(int client, int upstream) {
    auto pump = [](int from, int to) {
      char buffer[16 * 1024];
      for (ssize_t n; (n = ::recv(from, buffer, sizeof buffer, 0)) > 0;) {
        if (!sendAll(to, std::string(buffer, static_cast<std::size_t>(n)))) break;
      }
      ::shutdown(from, SHUT_RDWR);
      ::shutdown(to, SHUT_RDWR);
    };
    // Each direction blocks in recv and so needs its own thread. Whichever ends first shuts down
    // both sockets, which wakes the other and lets the join return.
    std::thread back(pump, upstream, client);
    pump(client, upstream);
    back.join();
  }

  const std::string expected_;
  const std::string challenge_ = "Basic realm=\"test\"";
  // Must stay declared before listener_, whose initialiser writes the chosen port here; the other
  // way round, the 0 would overwrite it.
  std::uint16_t port_ = 0;
  int listener_;
  std::thread acceptor_;
  mutable std::mutex lock_;
  bool stopping_ = false;
  // Holds client and upstream sockets alike.
  std::set<int> open_;
  // Finished workers stay here until the destructor joins them.
  std::list<std::thread> workers_;
  std::vector<std::string> requests_;
};

}  // namespace testsupport
