/*
 * Serves scripts to HTTP clients from one background thread, which answers connections one after
 * another. publish() stores a script and returns its URL; the thread looks requested paths up in
 * the same map, so both sides take lock_.
 */
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "support/tcp_peers.h"

namespace testsupport {

// PAC scripts served over HTTP on 127.0.0.1 from memory (a death test's
// child leaves no folder behind, as it exits without unwinding); any other
// path gets a 404.
class PacServer {
 public:
  PacServer() : listener_(listenOnLoopback(port_)) {
    thread_ = std::thread([this] {
      for (int fd; (fd = ::accept(listener_, nullptr, nullptr)) >= 0; ::close(fd)) answer(fd);
    });
  }
  ~PacServer() {
    ::shutdown(listener_, SHUT_RDWR);
    // The shutdown makes the blocked accept fail, which ends the loop; closing before the join
    // could let the thread accept on a reused descriptor number.
    thread_.join();
    ::close(listener_);
  }
  bool ready() const { return listener_ >= 0; }
  std::string publish(const std::string& name, const std::string& script) {
    std::lock_guard guard(lock_);
    scripts_["/" + name] = script;
    return "http://127.0.0.1:" + std::to_string(port_) + "/" + name;
  }

 private:
  void answer(int fd) {
    std::string head;
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 8192) {
      const std::string more = receiveUpTo(fd, 1, std::chrono::seconds(5));
      if (more.empty()) return;
      head += more;
    }
    // For "GET /a.pac HTTP/1.1" pathStart is 4 and the next space is at 10, giving "/a.pac".
    const std::size_t pathStart = head.find(' ') + 1;
    const std::string path = head.substr(pathStart, head.find(' ', pathStart) - pathStart);
    std::optional<std::string> script;
    {
      std::lock_guard guard(lock_);
      if (auto found = scripts_.find(path); found != scripts_.end()) script = found->second;
    }
    const std::string status = script ? "200 OK" : "404 Not Found";
    const std::string body = script.value_or("");
    sendAll(fd, "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) +
                                 "\r\nConnection: close\r\n\r\n" + body);
  }

  // Must stay declared before listener_, whose initialiser writes the chosen port here; in the
  // other order the 0 would overwrite it.
  std::uint16_t port_ = 0;
  int listener_;
  std::mutex lock_;
  std::map<std::string, std::string> scripts_;
  std::thread thread_;
};

}  // namespace testsupport
