// The client's listeners from outside, black box: every channel of many
// starts comes up on the port it bound, and a client with few descriptors
// outlives running out of them, says so once and serves again.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <fstream>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>

#include "integration/session_cloud.h"
#include "support/loopback.h"
#include "support/tcp_peers.h"

namespace sessiontest {
namespace {

constexpr const char* kOutOfDescriptors = "Out of file descriptors";

std::vector<int> numbersAfter(const std::string& text, const std::string& pattern) {
  std::vector<int> numbers;
  const std::regex expression(pattern + "(\\d+)");
  for (std::sregex_iterator it(text.begin(), text.end(), expression), end; it != end; ++it) {
    numbers.push_back(std::stoi((*it)[1]));
  }
  return numbers;
}

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

// The CPU time the process has used so far (user and system).
std::chrono::milliseconds cpuTime(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));  // after the program name
  std::string field;
  long ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stol(field);
  }
  return std::chrono::milliseconds(ticks * 1000 / ::sysconf(_SC_CLK_TCK));
}

// A target that accepts every connection and holds it, silent, until it
// goes away.
class HoldingTarget {
 public:
  HoldingTarget() {
    listener_ = testsupport::listenOnLoopback(port_);
    thread_ = std::thread([this] {
      for (int fd; (fd = ::accept(listener_, nullptr, nullptr)) >= 0;) {
        std::lock_guard guard(lock_);
        held_.push_back(fd);
      }
    });
  }
  ~HoldingTarget() {
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    thread_.join();
    for (int fd : held_) ::close(fd);
  }
  std::uint16_t port() const { return port_; }
  // Ends every connection held so far, as a server does once its client left.
  void release() {
    std::lock_guard guard(lock_);
    for (int fd : held_) ::close(fd);
    held_.clear();
  }

 private:
  std::uint16_t port_ = 0;
  int listener_ = -1;
  std::thread thread_;
  std::mutex lock_;
  std::vector<int> held_;
};

// What a device that opened a CONNECT tunnel got: the status of the answer,
// 0 for a close without one, -1 when nothing came within the bound.
int connectOutcome(int fd) {
  std::string head;
  pollfd wait{fd, POLLIN, 0};
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (head.find("\r\n\r\n") == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left <= 0ms || ::poll(&wait, 1, static_cast<int>(left.count())) != 1) return -1;
    char c = 0;
    if (::recv(fd, &c, 1, 0) != 1) return head.empty() ? 0 : -1;
    head += c;
  }
  return std::stoi(head.substr(9, 3));
}

std::string connectHead(std::uint16_t port) {
  const std::string target = "127.0.0.1:" + std::to_string(port);
  return "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n";
}

std::optional<boost::json::object> statusJson(int port) {
  const int fd = testsupport::dialLoopback(static_cast<std::uint16_t>(port));
  if (fd < 0) return std::nullopt;
  testsupport::sendAll(fd, "GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  const std::string raw = testsupport::receiveUpTo(fd, 1 << 20, 10s);
  ::close(fd);
  const auto body = raw.find("\r\n\r\n");
  if (body == std::string::npos) return std::nullopt;
  return boost::json::parse(raw.substr(body + 4)).as_object();
}

std::int64_t hardDescriptorLimit() {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  return static_cast<std::int64_t>(limit.rlim_max);
}

TEST(ListenPorts, StartsSideBySideBringUpEveryChannelOnPortsOfTheirOwn) {
  SessionCloud cloud(9);
  // Starts side by side take their ports from the system at the same
  // moments, when a port picked, let go and bound again later was often
  // taken by another listener in between.
  for (int round = 0; round < 4; ++round) {
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 3; ++i) clients.push_back(std::make_unique<Client>(cloud, std::vector<std::string>{"-f"}));
    for (auto& client : clients) {
      ASSERT_TRUE(client->logShows("Done launching tunnels! Total up: 9 / 9")) << client->log();
      const std::string log = client->log();
      std::vector<int> ports = numbersAfter(log, "Starting up channel on ");
      const std::vector<int> proxy = numbersAfter(log, "launching internal proxy on port ");
      ASSERT_EQ(proxy.size(), 1u) << log;
      ports.push_back(proxy[0]);
      EXPECT_EQ(std::set<int>(ports.begin(), ports.end()).size(), 10u) << log;
      // Each channel serves on the port it announced.
      const std::vector<int> started = numbersAfter(log, "Tunnel started on ");
      EXPECT_EQ(std::set<int>(started.begin(), started.end()), std::set<int>(ports.begin(), ports.end() - 1)) << log;
    }
  }
}

// The sanitized build checks an object's dynamic type after testing,
// through a pipe, that its memory can be read; a process out of
// descriptors cannot open the pipe, so the check reports a fault that is
// not there and ends the process.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

TEST(DescriptorLimit, TheTlsTunnelOutOfDescriptorsNeitherSpinsNorStopsServing) {
  if (kSanitized) GTEST_SKIP() << "a sanitized process cannot run out of descriptors and go on";
  SessionCloud cloud(1);
  WebServer web("served again");
  Client client(cloud, {"-f"}, {}, "vantrel-connect", "ulimit -n 256");
  const int port = nodePort(client);
  ASSERT_GT(port, 0) << client.log();
  const std::vector<int> tunnelPorts = numbersAfter(client.log(), "Tunnel started on ");
  ASSERT_EQ(tunnelPorts.size(), 1u);

  // Each connection to the channel's port holds two of the client's
  // descriptors (its own and the node's): more than it has.
  std::vector<int> flood;
  for (int i = 0; i < 400; ++i) {
    const int fd = testsupport::dialLoopback(static_cast<std::uint16_t>(tunnelPorts[0]));
    if (fd >= 0) flood.push_back(fd);
  }
  ASSERT_TRUE(client.logShows(kOutOfDescriptors)) << client.log();
  std::this_thread::sleep_for(500ms);  // what the limit left waiting has been dealt with
  const auto before = cpuTime(client.process->pid());
  std::this_thread::sleep_for(2s);
  const auto used = cpuTime(client.process->pid()) - before;
  // An accept loop that retries at once burns a whole core.
  EXPECT_LT(used, 1s) << used.count() << " ms of CPU in 2 s";

  for (int fd : flood) ::close(fd);
  EXPECT_TRUE(testsupport::eventually(
      [&] {
        auto answer = deviceGet(port, web.port(), 64);
        return answer && answer->body == "served again";
      },
      kPatience))
      << client.log();
  EXPECT_TRUE(client.process->Running()) << client.log();
  EXPECT_EQ(occurrences(client.log(), kOutOfDescriptors), 1u) << client.log();
}

TEST(DescriptorLimit, DevicesBeyondTheLimitGetAnswersOrRefusalsAndOneLogLine) {
  if (kSanitized) GTEST_SKIP() << "a sanitized process cannot run out of descriptors and go on";
  SessionCloud cloud(1);
  HoldingTarget target;
  const int statusPort = testsupport::freePort();
  Client client(cloud, {"-f", "--status-address=127.0.0.1:" + std::to_string(statusPort)}, {}, "vantrel-connect",
                "ulimit -n 256");
  const int port = nodePort(client);
  ASSERT_GT(port, 0) << client.log();

  // Each open tunnel holds one of the client's descriptors (the target's;
  // the SSH side reaches the proxy in-process): more tunnels than fit.
  std::vector<int> devices;
  for (int i = 0; i < 300; ++i) {
    const int fd = testsupport::dialLoopback(static_cast<std::uint16_t>(port));
    ASSERT_GE(fd, 0);
    testsupport::sendAll(fd, connectHead(target.port()));
    devices.push_back(fd);
  }
  std::map<int, int> outcomes;  // status (0: closed, -1: nothing in time) -> devices
  for (int fd : devices) ++outcomes[connectOutcome(fd)];
  std::ostringstream seen;
  for (auto [status, count] : outcomes) seen << status << ": " << count << "; ";
  EXPECT_EQ(outcomes.count(-1), 0u) << seen.str();
  EXPECT_GT(outcomes[200], 0) << seen.str();
  EXPECT_LT(outcomes[200], 300) << seen.str();
  EXPECT_EQ(occurrences(client.log(), kOutOfDescriptors), 1u) << seen.str() << client.log();

  // A device's close reaches the client as an end of stream, which a
  // tunnel carries on to a target that may still answer; the tunnels end
  // once the targets end their side too.
  for (int fd : devices) ::close(fd);
  target.release();
  EXPECT_TRUE(testsupport::eventually(
      [&] {
        const int fd = testsupport::dialLoopback(static_cast<std::uint16_t>(port));
        testsupport::sendAll(fd, connectHead(target.port()));
        const bool opened = connectOutcome(fd) == 200;
        ::close(fd);
        return opened;
      },
      kPatience));
  EXPECT_TRUE(client.process->Running()) << client.log();

  // Read once descriptors are free again: while they are short, the status
  // endpoint's own connections are shed like any other.
  const auto status = statusJson(statusPort);
  ASSERT_TRUE(status);
  const auto& descriptors = status->at("descriptors").as_object();
  EXPECT_EQ(descriptors.at("limit").as_int64(), 256);
  EXPECT_GT(descriptors.at("shortages").as_int64(), 0);
}

TEST(DescriptorLimit, TheSoftLimitIsRaisedToTheHardOneAtStart) {
  SessionCloud cloud(1);
  const int statusPort = testsupport::freePort();
  // Fewer than the client holds at rest: it starts only with the limit raised.
  Client client(cloud, {"-f", "--status-address=127.0.0.1:" + std::to_string(statusPort)}, {}, "vantrel-connect",
                "ulimit -S -n 64");
  ASSERT_GT(nodePort(client), 0) << client.log();
  const auto status = statusJson(statusPort);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->at("descriptors").as_object().at("limit").as_int64(), hardDescriptorLimit());
  EXPECT_EQ(status->at("descriptors").as_object().at("shortages").as_int64(), 0);
}

}  // namespace
}  // namespace sessiontest
