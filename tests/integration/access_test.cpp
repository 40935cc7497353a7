// What devices may reach, through a node port into the real client: the
// allow and deny lists, and the status endpoint that stays closed. Every
// target is on loopback (127.0.0.1, 127.0.0.2, localhost, [::1]); a refused
// one must be refused before any dial, which the target at 127.0.0.2 sees
// as no connection at all.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "integration/session_cloud.h"
#include "support/loopback.h"
#include "support/tcp_peers.h"
#include "support/tinyproxy.h"

namespace sessiontest {
namespace {

// A web target on one loopback address: answers every request on a
// connection with "ok", and counts the connections it accepted.
class LoopbackTarget {
 public:
  explicit LoopbackTarget(const char* address) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    ::inet_pton(AF_INET, address, &where.sin_addr);
    socklen_t size = sizeof where;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&where), size) != 0 || ::listen(listener_, 64) != 0) return;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&where), &size);
    port_ = ntohs(where.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~LoopbackTarget() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    ::close(listener_);
    for (auto& worker : workers_) worker.join();
  }
  int port() const { return port_; }
  int accepted() const { return accepted_; }

 private:
  void acceptLoop() {
    while (!stopping_) {
      pollfd ready{listener_, POLLIN, 0};
      if (::poll(&ready, 1, 100) <= 0) continue;
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++accepted_;
      workers_.emplace_back([this, fd] { serve(fd); });
    }
  }
  void serve(int fd) {
    std::string received;
    char buffer[4096];
    while (!stopping_) {
      pollfd ready{fd, POLLIN, 0};
      if (::poll(&ready, 1, 100) == 0) continue;
      const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
      if (got <= 0) break;
      received.append(buffer, static_cast<std::size_t>(got));
      for (auto end = received.find("\r\n\r\n"); end != std::string::npos; end = received.find("\r\n\r\n")) {
        received.erase(0, end + 4);
        testsupport::sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
      }
    }
    ::close(fd);
  }

  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::thread acceptor_;
  std::vector<std::thread> workers_;
};

// One device connection to the node port, kept open between exchanges.
class Device {
 public:
  explicit Device(int nodePort) : fd_(testsupport::dialLoopback(static_cast<std::uint16_t>(nodePort))) {}
  ~Device() {
    if (fd_ >= 0) ::close(fd_);
  }
  // The status line and body of the answer to a GET, or to a CONNECT and,
  // once the tunnel is open, a GET through it.
  std::pair<std::string, std::string> request(const std::string& method, const std::string& target) {
    if (method == "CONNECT") {
      send("CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n");
      auto [status, body] = answer();
      if (status.find(" 200 ") == std::string::npos) return {status, body};
      send("GET / HTTP/1.1\r\nHost: " + target + "\r\n\r\n");
      return answer();
    }
    send("GET http://" + target + "/ HTTP/1.1\r\nHost: " + target + "\r\n\r\n");
    return answer();
  }

 private:
  void send(const std::string& data) { testsupport::sendAll(fd_, data); }
  // A head, then as many body bytes as its Content-Length says.
  std::pair<std::string, std::string> answer() {
    std::string head;
    char c = 0;
    while (head.find("\r\n\r\n") == std::string::npos && waitReadable() && ::recv(fd_, &c, 1, 0) == 1) head += c;
    std::size_t length = 0;
    if (auto at = head.find("Content-Length: "); at != std::string::npos) length = std::stoul(head.substr(at + 16));
    std::string body;
    while (body.size() < length && waitReadable() && ::recv(fd_, &c, 1, 0) == 1) body += c;
    return {head.substr(0, head.find("\r\n")), body};
  }
  bool waitReadable() {
    pollfd ready{fd_, POLLIN, 0};
    return ::poll(&ready, 1, 10'000) == 1;
  }
  int fd_;
};

struct Step {
  std::string method;
  std::string target;  // {a}: the target at 127.0.0.1, {b}: the one at 127.0.0.2, {s}: the status endpoint
  std::string status;
};

struct Rules {
  std::string allow;
  std::string deny;
  std::vector<Step> steps;
};

std::string filled(std::string text, const std::map<std::string, std::string>& ports) {
  for (const auto& [name, port] : ports) {
    for (auto at = text.find(name); at != std::string::npos; at = text.find(name)) text.replace(at, name.size(), port);
  }
  return text;
}

TEST(AccessRules, EachKindOfEntryAllowsAndRefusesPlainAndConnect) {
  const std::string ok = "HTTP/1.1 200 OK";
  const std::string refused = "HTTP/1.1 403 Forbidden";
  const Rules cases[] = {
      // Nothing given: loopback is reachable, the status endpoint is not.
      {"", "",
       {{"GET", "127.0.0.1:{a}", ok},
        {"CONNECT", "127.0.0.2:{b}", ok},
        {"GET", "localhost:{a}", ok},
        {"GET", "127.0.0.1:{s}", refused},
        {"GET", "LOCALHOST.:{s}", refused},
        {"CONNECT", "localhost:{s}", refused}}},
      // An address and an IPv6 address denied: refused before any dial.
      {"", "127.0.0.2,[::1]",
       {{"GET", "127.0.0.2:{b}", refused},
        {"CONNECT", "127.0.0.2:{b}", refused},
        {"GET", "[::1]:{a}", refused},
        {"GET", "127.0.0.1:{a}", ok}}},
      // An allow list of one address and port: its name passes by address.
      {"127.0.0.1:{a}", "",
       {{"GET", "127.0.0.1:{a}", ok},
        {"GET", "localhost:{a}", ok},
        {"CONNECT", "127.0.0.1:{a}", ok},
        {"GET", "127.0.0.2:{b}", refused},
        {"CONNECT", "127.0.0.2:{b}", refused}}},
      // A name allowed whose address is denied; deny wins over allow.
      {"localhost,127.0.0.2", "127.0.0.1,127.0.0.2:{b}",
       {{"GET", "localhost:{a}", refused}, {"CONNECT", "localhost:{a}", refused}, {"GET", "127.0.0.2:{b}", refused}}},
      // A name denied as written; its address, written as one, is not.
      {"", "localhost",
       {{"GET", "localhost:{a}", refused}, {"CONNECT", "Localhost.:{a}", refused}, {"GET", "127.0.0.1:{a}", ok}}},
      // A wildcard holds below its name only; a CIDR block with a port range.
      {"*.localhost,127.0.0.0/8:{b}-{b}", "",
       {{"GET", "localhost:{a}", refused},
        {"GET", "127.0.0.2:{b}", ok},
        {"CONNECT", "127.0.0.2:{b}", ok},
        {"GET", "127.0.0.1:{a}", refused}}},
  };
  LoopbackTarget a("127.0.0.1");
  LoopbackTarget b("127.0.0.2");
  ASSERT_GT(a.port(), 0);
  ASSERT_GT(b.port(), 0);
  for (const auto& rules : cases) {
    SessionCloud cloud(1);
    const int statusPort = testsupport::freePort();
    const std::map<std::string, std::string> ports = {
        {"{a}", std::to_string(a.port())}, {"{b}", std::to_string(b.port())}, {"{s}", std::to_string(statusPort)}};
    const std::string allow = filled(rules.allow, ports);
    const std::string deny = filled(rules.deny, ports);
    SCOPED_TRACE("allow \"" + allow + "\", deny \"" + deny + "\"");
    std::vector<std::string> flags{"-f", "-l", "--status-address=127.0.0.1:" + std::to_string(statusPort)};
    if (!allow.empty()) flags.push_back("--allow-hosts=" + allow);
    if (!deny.empty()) flags.push_back("--deny-hosts=" + deny);
    Client client(cloud, flags);
    const int port = nodePort(client);
    ASSERT_GT(port, 0) << client.log();
    for (const auto& step : rules.steps) {
      const std::string target = filled(step.target, ports);
      SCOPED_TRACE(step.method + " " + target);
      const int reachedB = b.accepted();
      Device device(port);
      auto [status, body] = device.request(step.method, target);
      EXPECT_EQ(status, step.status) << client.log();
      if (step.status == refused) {
        EXPECT_EQ(body, "Forbidden: the Vantrel Connect client's access rules refuse " + target + "\n");
        EXPECT_EQ(b.accepted(), reachedB) << "a refused target was dialled";
      } else {
        EXPECT_EQ(body, "ok");
      }
    }
  }
}

// After a 403 the device's connection serves its next request; the log
// names the rule, and the metrics count both refusals.
TEST(AccessRules, ARefusalIsAnAnswerLoggedAndCounted) {
  SessionCloud cloud(1);
  LoopbackTarget a("127.0.0.1");
  LoopbackTarget b("127.0.0.2");
  const int statusPort = testsupport::freePort();
  Client client(cloud, {"-f", "-l", "--status-address=127.0.0.1:" + std::to_string(statusPort),
                        "--deny-hosts=127.0.0.2"});
  const int port = nodePort(client);
  ASSERT_GT(port, 0) << client.log();
  const std::string denied = "127.0.0.2:" + std::to_string(b.port());
  const std::string allowed = "127.0.0.1:" + std::to_string(a.port());

  Device device(port);
  EXPECT_EQ(device.request("GET", denied).first, "HTTP/1.1 403 Forbidden");
  EXPECT_EQ(device.request("GET", allowed), std::make_pair(std::string("HTTP/1.1 200 OK"), std::string("ok")));
  EXPECT_EQ(device.request("CONNECT", denied).first, "HTTP/1.1 403 Forbidden");
  EXPECT_EQ(device.request("CONNECT", allowed), std::make_pair(std::string("HTTP/1.1 200 OK"), std::string("ok")));
  EXPECT_EQ(b.accepted(), 0);

  EXPECT_TRUE(client.logShows("Refused GET to " + denied + ": deny-hosts entry 127.0.0.2")) << client.log();
  EXPECT_TRUE(client.logShows("Refused CONNECT to " + denied + ": deny-hosts entry 127.0.0.2")) << client.log();

  const int metrics = testsupport::dialLoopback(static_cast<std::uint16_t>(statusPort));
  ASSERT_GE(metrics, 0);
  testsupport::sendAll(metrics, "GET /metrics HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
  const std::string page = testsupport::receiveUpTo(metrics, 1 << 20, 10s);
  ::close(metrics);
  EXPECT_NE(page.find("\nvantrel_proxy_requests_total{outcome=\"denied\"} 1\n"), std::string::npos) << page;
  EXPECT_NE(page.find("\nvantrel_proxy_connects_total{outcome=\"denied\"} 1\n"), std::string::npos) << page;
  EXPECT_NE(page.find("\nvantrel_proxy_requests_total{outcome=\"4xx\"} 0\n"), std::string::npos) << page;
}

// Other spellings of a refused address stay refused: numeric ones, which an
// upstream proxy judged by name alone would read as the address.
TEST(AccessRules, AnotherSpellingOfARefusedAddressIsRefused) {
  SessionCloud cloud(1);
  LoopbackTarget a("127.0.0.1");
  LoopbackTarget b("127.0.0.2");
  testsupport::Tinyproxy upstream("user", "S3CRETPW");
  ASSERT_TRUE(upstream.ready());
  struct Variable {
    explicit Variable(int port) {
      setenv("HTTP_PROXY", ("http://user:S3CRETPW@127.0.0.1:" + std::to_string(port)).c_str(), 1);
    }
    ~Variable() { unsetenv("HTTP_PROXY"); }
  } proxied(upstream.port());
  Client client(cloud, {"-f", "-l", "--deny-hosts=127.0.0.2"});
  const int port = nodePort(client);
  ASSERT_GT(port, 0) << client.log();
  const std::string refused = "HTTP/1.1 403 Forbidden";
  const std::string toB = ":" + std::to_string(b.port());
  const Step steps[] = {
      {"GET", "2130706434" + toB, refused},
      {"GET", "0x7f.0.0.2" + toB, refused},
      {"GET", "127.0.2" + toB, refused},
      {"CONNECT", "2130706434" + toB, refused},
      {"GET", "[::ffff:127.0.0.2]" + toB, refused},
      {"GET", "127.0.0.1:" + std::to_string(a.port()), "HTTP/1.1 200 OK"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.method + " " + step.target);
    Device device(port);
    EXPECT_EQ(device.request(step.method, step.target).first, step.status) << client.log();
  }
  EXPECT_EQ(b.accepted(), 0) << upstream.log();
}

TEST(AccessRules, AListThatDoesNotReadEndsTheStartBeforeASession) {
  SessionCloud cloud(1);
  Client client(cloud, {"-f", "--allow-hosts=intranet, 10.0.0.0/33"});
  EXPECT_EQ(client.process->Wait(kPatience), 1);
  EXPECT_NE(client.log().find("Invalid host list --allow-hosts: invalid CIDR prefix in host pattern 10.0.0.0/33"),
            std::string::npos)
      << client.log();
  EXPECT_TRUE(cloud.service->Requests().empty());
}

}  // namespace
}  // namespace sessiontest
