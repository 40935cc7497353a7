#include "bridgeproxy/peers.h"
#include "support/loopback.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "bridgeproxy/tls_peer.h"

extern char** environ;

namespace peers {

namespace {

using Clock = std::chrono::steady_clock;

int listenLoopback(int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::listen(fd, 512);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  port = ntohs(address.sin_port);
  return fd;
}

SSL_CTX* serverTlsContext() {
  static SSL_CTX* ctx = [] {
    const auto& dir = trustedCertificateDir();
    SSL_CTX* made = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_file(made, (dir / "cert.pem").c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(made, (dir / "key.pem").c_str(), SSL_FILETYPE_PEM);
    return made;
  }();
  return ctx;
}

int remainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

}  // namespace

int freePort() { return testsupport::freePort(); }

Socket Socket::connectTo(int port, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  if (rc != 0 && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, remainingMs(deadline)) == 1) {
      int error = 0;
      socklen_t length = sizeof error;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
      rc = error == 0 ? 0 : -1;
    }
  }
  ::fcntl(fd, F_SETFL, flags);
  if (rc != 0) {
    ::close(fd);
    return Socket();
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return Socket(fd);
}

Socket::~Socket() { close(); }

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.fd_;
    ssl_ = other.ssl_;
    pending_ = std::move(other.pending_);
    other.fd_ = -1;
    other.ssl_ = nullptr;
  }
  return *this;
}

void Socket::close() {
  if (ssl_ != nullptr) SSL_free(ssl_);
  ssl_ = nullptr;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool Socket::acceptTls() {
  ssl_ = SSL_new(serverTlsContext());
  SSL_set_fd(ssl_, fd_);
  return SSL_accept(ssl_) == 1;
}

void Socket::closeNotify() {
  if (ssl_ != nullptr) SSL_shutdown(ssl_);
}

bool Socket::waitHangUp(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    pollfd p{fd_, 0, 0};  // no events asked: only a hang-up or error wakes this
    int ready = ::poll(&p, 1, remainingMs(deadline));
    if (ready < 0 && errno == EINTR) continue;
    return ready == 1;
  }
}

bool Socket::send(const std::string& data) {
  if (ssl_ != nullptr) {
    return data.empty() || SSL_write(ssl_, data.data(), static_cast<int>(data.size())) == static_cast<int>(data.size());
  }
  std::size_t sent = 0;
  while (sent < data.size()) {
    ssize_t n = ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

long Socket::readSome(char* buffer, std::size_t max, Clock::time_point deadline) {
  for (;;) {
    if (ssl_ != nullptr && SSL_pending(ssl_) == 0) {
      pollfd p{fd_, POLLIN, 0};
      int ready = ::poll(&p, 1, remainingMs(deadline));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return -1;
    }
    if (ssl_ != nullptr) {
      int n = SSL_read(ssl_, buffer, static_cast<int>(std::min<std::size_t>(max, 1 << 30)));
      if (n > 0) return n;
      int error = SSL_get_error(ssl_, n);
      if (error == SSL_ERROR_WANT_READ) continue;
      return error == SSL_ERROR_ZERO_RETURN ? 0 : -1;
    }
    pollfd p{fd_, POLLIN, 0};
    int ready = ::poll(&p, 1, remainingMs(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return -1;
    ssize_t n = ::recv(fd_, buffer, max, 0);
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

std::optional<std::string> Socket::readHead(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  char buffer[16384];
  for (;;) {
    auto end = pending_.find("\r\n\r\n");
    if (end != std::string::npos) {
      std::string head = pending_.substr(0, end + 4);
      pending_.erase(0, end + 4);
      return head;
    }
    long n = readSome(buffer, sizeof buffer, deadline);
    if (n <= 0) return std::nullopt;
    pending_.append(buffer, static_cast<std::size_t>(n));
  }
}

std::string Socket::readExactly(std::size_t n, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  std::vector<char> buffer(64 * 1024);
  while (pending_.size() < n) {
    long got = readSome(buffer.data(), std::min(buffer.size(), n - pending_.size()), deadline);
    if (got <= 0) break;
    pending_.append(buffer.data(), static_cast<std::size_t>(got));
  }
  std::string out = pending_.substr(0, std::min(n, pending_.size()));
  pending_.erase(0, out.size());
  return out;
}

std::string Socket::readToEnd(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  std::string out = std::move(pending_);
  pending_.clear();
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    long got = readSome(buffer.data(), buffer.size(), deadline);
    if (got <= 0) break;
    out.append(buffer.data(), static_cast<std::size_t>(got));
  }
  return out;
}

bool Socket::closedByPeer(std::chrono::milliseconds timeout) {
  if (!pending_.empty()) return false;
  char byte;
  long n = readSome(&byte, 1, Clock::now() + timeout);
  if (n > 0) pending_.push_back(byte);
  return n == 0;
}

void Socket::shutdownWrite() { ::shutdown(fd_, SHUT_WR); }

std::string Received::field(const std::string& name) const {
  std::string wanted = lower(name) + ":";
  std::size_t start = head.find("\r\n") + 2;
  while (start < head.size()) {
    std::size_t end = head.find("\r\n", start);
    if (end == std::string::npos || end == start) break;
    std::string line = head.substr(start, end - start);
    if (lower(line.substr(0, wanted.size())) == wanted) {
      std::string value = line.substr(wanted.size());
      value.erase(0, value.find_first_not_of(' '));
      return value;
    }
    start = end + 2;
  }
  return {};
}

bool Received::hasField(const std::string& name) const {
  std::string wanted = "\r\n" + lower(name) + ":";
  return lower(head).find(wanted) != std::string::npos;
}

ScriptedTarget::ScriptedTarget(Script script, bool tls) : script_(std::move(script)), tls_(tls) {
  listenFd_ = listenLoopback(port_);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

ScriptedTarget::~ScriptedTarget() {
  stopping_ = true;
  acceptor_.join();
  {
    std::lock_guard guard(lock_);
    for (int fd : openFds_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& worker : workers_) worker.join();
  ::close(listenFd_);
}

std::vector<Received> ScriptedTarget::received() {
  std::lock_guard guard(lock_);
  return received_;
}

void ScriptedTarget::acceptLoop() {
  while (!stopping_) {
    pollfd p{listenFd_, POLLIN, 0};
    if (::poll(&p, 1, 50) != 1) continue;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++accepted_;
    std::lock_guard guard(lock_);
    openFds_.push_back(fd);
    workers_.emplace_back([this, fd] { serve(Socket(fd)); });
  }
}

void ScriptedTarget::serve(Socket connection) {
  int fd = connection.fd();
  bool ready = !tls_ || connection.acceptTls();
  while (ready && !stopping_ && connection.valid()) {
    auto head = connection.readHead(30s);
    if (!head) break;
    Received request;
    request.head = *head;
    std::string length = request.field("Content-Length");
    if (!length.empty()) {
      request.body = connection.readExactly(std::stoul(length), 30s);
    } else if (lower(request.field("Transfer-Encoding")).find("chunked") != std::string::npos) {
      for (;;) {
        std::string sizeLine;
        while (sizeLine.size() < 2 || sizeLine.substr(sizeLine.size() - 2) != "\r\n") {
          std::string byte = connection.readExactly(1, 30s);
          if (byte.empty()) return;
          sizeLine += byte;
        }
        std::size_t size = std::stoul(sizeLine, nullptr, 16);
        if (size == 0) {
          connection.readExactly(2, 30s);
          break;
        }
        request.body += connection.readExactly(size, 30s);
        connection.readExactly(2, 30s);
      }
    }
    {
      std::lock_guard guard(lock_);
      received_.push_back(request);
    }
    script_(request, connection);
  }
  std::lock_guard guard(lock_);
  openFds_.erase(std::remove(openFds_.begin(), openFds_.end(), fd), openFds_.end());
}

HandDrivenTarget::HandDrivenTarget(Handler handler) : handler_(std::move(handler)) {
  listenFd_ = listenLoopback(port_);
  acceptor_ = std::thread([this] {
    while (!stopping_) {
      pollfd p{listenFd_, POLLIN, 0};
      if (::poll(&p, 1, 50) != 1) continue;
      int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++accepted_;
      std::lock_guard guard(lock_);
      fds_.push_back(fd);
      workers_.emplace_back([this, fd] {
        Socket connection(fd);
        handler_(connection);
        std::lock_guard forget(lock_);
        fds_.erase(std::remove(fds_.begin(), fds_.end(), fd), fds_.end());
        connection.close();
      });
    }
  });
}

HandDrivenTarget::~HandDrivenTarget() {
  stopping_ = true;
  acceptor_.join();
  {
    std::lock_guard guard(lock_);
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& worker : workers_) worker.join();
  ::close(listenFd_);
}

Listener::Listener() { fd_ = listenLoopback(port_); }

Listener::~Listener() { ::close(fd_); }

Socket Listener::accept(std::chrono::milliseconds timeout) {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return Socket();
  return Socket(::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC));
}

RunResult run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeFds[1]);
  RunResult result;
  if (rc != 0) {
    ::close(pipeFds[0]);
    return result;
  }
  auto deadline = Clock::now() + timeout;
  char buffer[65536];
  for (;;) {
    pollfd p{pipeFds[0], POLLIN, 0};
    int ready = ::poll(&p, 1, remainingMs(deadline));
    if (ready <= 0) {
      if (ready < 0 && errno == EINTR) continue;
      ::kill(pid, SIGKILL);
      break;
    }
    ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
    if (n <= 0) break;
    result.out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(pipeFds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

Child::Child(const std::vector<std::string>& argv, const std::string& outputFile,
             const std::map<std::string, std::string>& env) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> envText;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    if (!env.count(entry.substr(0, entry.find('=')))) envText.push_back(entry);
  }
  for (const auto& [name, value] : env) envText.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& entry : envText) envp.push_back(entry.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data()) == 0) pid_ = pid;
  posix_spawn_file_actions_destroy(&actions);
}

Child::~Child() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  auto deadline = Clock::now() + 5s;
  int status = 0;
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (Clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
}

bool waitForPort(int port, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    if (Socket::connectTo(port, 500ms).valid()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

}  // namespace peers
