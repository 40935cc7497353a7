#pragma once

// Real peers on 127.0.0.1 for the proxy's tests: a scripted HTTP target,
// raw client connections, child processes (curl, tinyproxy) with bounded
// waits. Every process and thread started here is stopped by its owner.

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

struct ssl_st;

namespace peers {

// What a device sends and reads around a CONNECT.
inline const std::string kEstablished = "HTTP/1.0 200 OK\r\n\r\n";
inline const std::string kBadGateway = "HTTP/1.1 502 Bad Gateway\r\n\r\n";

inline std::string connectHead(const std::string& target) {
  return "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n";
}

inline std::string local(int port) { return "127.0.0.1:" + std::to_string(port); }

using namespace std::chrono_literals;

// A port that was free a moment ago (the system picked it).
int freePort();

// A TCP connection to 127.0.0.1:port with blocking reads bounded by timeout.
class Socket {
 public:
  explicit Socket(int fd = -1) : fd_(fd) {}
  static Socket connectTo(int port, std::chrono::milliseconds timeout = 5s);
  ~Socket();
  Socket(Socket&& other) noexcept : fd_(other.fd_), ssl_(other.ssl_), pending_(std::move(other.pending_)) {
    other.fd_ = -1;
    other.ssl_ = nullptr;
  }
  Socket& operator=(Socket&& other) noexcept;

  bool valid() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  bool send(const std::string& data);
  // Reads until the head's blank line; what follows it stays in pending().
  std::optional<std::string> readHead(std::chrono::milliseconds timeout = 10s);
  // Exactly n bytes (pending bytes first), or what arrived before the end.
  std::string readExactly(std::size_t n, std::chrono::milliseconds timeout = 10s);
  // Everything until the peer closes, or until the timeout.
  std::string readToEnd(std::chrono::milliseconds timeout = 10s);
  // Whether the peer closed (end of stream) within the timeout.
  bool closedByPeer(std::chrono::milliseconds timeout = 5s);
  void shutdownWrite();
  void close();
  std::string& pending() { return pending_; }
  // From here on the connection speaks TLS as the server, with the
  // certificate of trustedCertificateDir(); false when the handshake fails.
  bool acceptTls();
  // Sends a TLS close_notify and leaves the TCP connection open.
  void closeNotify();
  // Waits until both directions are shut (the peer and this side), without
  // reading what the peer sends; false at the timeout.
  bool waitHangUp(std::chrono::milliseconds timeout);

 private:
  // One read of at most max bytes; 0 on end of stream, -1 on error/timeout.
  long readSome(char* buffer, std::size_t max, std::chrono::steady_clock::time_point deadline);
  int fd_;
  ssl_st* ssl_ = nullptr;
  std::string pending_;
};

// One request as the scripted target received it.
struct Received {
  std::string head;  // request line and fields, ending in the blank line
  std::string body;
  std::string field(const std::string& name) const;  // first value, "" if absent
  bool hasField(const std::string& name) const;
  std::string requestLine() const { return head.substr(0, head.find("\r\n")); }
};

// An HTTP/1.1 target: for each request it reads the head and the body
// (Content-Length or chunked) and lets the script answer on the socket.
// Connections stay open for further requests until the script closes them.
class ScriptedTarget {
 public:
  using Script = std::function<void(const Received& request, Socket& connection)>;
  // tls: every connection speaks TLS (https targets).
  explicit ScriptedTarget(Script script, bool tls = false);
  ~ScriptedTarget();
  int port() const { return port_; }
  std::vector<Received> received();
  int connectionsAccepted() const { return accepted_; }

 private:
  void acceptLoop();
  void serve(Socket connection);
  Script script_;
  bool tls_ = false;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::thread acceptor_;
  std::mutex lock_;
  std::vector<std::thread> workers_;
  std::vector<int> openFds_;
  std::vector<Received> received_;
};

// A target whose every connection a handler drives by hand, each on a
// thread of its own; the connections are shut down when this goes away.
class HandDrivenTarget {
 public:
  using Handler = std::function<void(Socket& connection)>;
  explicit HandDrivenTarget(Handler handler);
  ~HandDrivenTarget();
  int port() const { return port_; }
  int connectionsAccepted() const { return accepted_; }

 private:
  Handler handler_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::thread acceptor_;
  std::mutex lock_;
  std::vector<std::thread> workers_;
  std::vector<int> fds_;
};

// A raw TCP listener whose connections a test drives by hand.
class Listener {
 public:
  Listener();
  ~Listener();
  int port() const { return port_; }
  Socket accept(std::chrono::milliseconds timeout = 5s);

 private:
  int fd_ = -1;
  int port_ = 0;
};

struct RunResult {
  int status = -1;  // exit status, or -1 when killed at the deadline
  std::string out;
};

// Runs a program to its end (killed at the deadline), with its standard
// output captured and standard error discarded.
RunResult run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout = 20s);

// A background process, ended (SIGTERM, then SIGKILL) when this goes away.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::string& outputFile = "/dev/null",
        const std::map<std::string, std::string>& env = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  int pid() const { return pid_; }

 private:
  int pid_ = -1;
};

// Polls until 127.0.0.1:port accepts a connection or the timeout passes.
bool waitForPort(int port, std::chrono::milliseconds timeout = 10s);

}  // namespace peers
