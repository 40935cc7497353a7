// The whole session, black box: the vantrel-connect binary against a dev
// cloud with real TLS and SSH nodes, its launch-wave verdicts, what happens
// to channels after the wave, the bridge proxy flags, the background start
// and stop, and device requests through the whole chain.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <map>

#include "integration/session_cloud.h"
#include "support/tcp_peers.h"

namespace sessiontest {
namespace {

// address -> connected, from the body of a status report.
std::map<std::string, bool> reportedStates(const std::string& body) {
  std::map<std::string, bool> states;
  const auto report = boost::json::parse(body).as_object();
  for (const auto& entry : report.at("stunnels").as_array()) {
    states[std::string(entry.at("address").as_string())] = entry.at("connected").as_bool();
  }
  return states;
}

// The forwarded port of each node, in node order, once the log names them.
std::vector<int> portsByNode(const SessionCloud& cloud, const Client& client) {
  std::vector<int> ports;
  for (const auto& node : cloud.nodes) {
    for (int port : client.forwardedPorts()) {
      if (node->IsForwarding(static_cast<std::uint16_t>(port))) ports.push_back(port);
    }
  }
  return ports;
}

TEST(SessionLaunch, VerdictOfTheLaunchWave) {
  enum class NodeState { Up, RefusesForward, Stopped };
  using enum NodeState;
  struct Case {
    std::string name;
    std::vector<NodeState> nodes;
    std::string closingLine;
    std::set<std::string> flagFiles;
    std::optional<int> status;         // none: still serving
    std::map<int, bool> reportByNode;  // empty: no report at all
  };
  const Case cases[] = {
      {"all up", {Up, Up, Up}, "Done launching tunnels! Total up: 3 / 3", {".success"}, std::nullopt,
       {{0, true}, {1, true}, {2, true}}},
      {"one gives up", {Up, RefusesForward}, "Done launching tunnels! Total up: 1 / 2", {".success"}, std::nullopt,
       {{0, true}, {1, false}}},
      {"every channel fails", {Stopped, RefusesForward}, "Failed to connect to at least one node", {".error"}, 255, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionCloud cloud(static_cast<int>(c.nodes.size()));
    for (std::size_t i = 0; i < c.nodes.size(); ++i) {
      if (c.nodes[i] == RefusesForward) cloud.nodes[i]->SetRefuseForwards(true);
      if (c.nodes[i] == Stopped) cloud.nodes[i]->Stop();
    }
    Client client(cloud, {"-f"});
    ASSERT_TRUE(client.logShows(c.closingLine)) << client.log();
    ASSERT_TRUE(testsupport::eventually([&] { return client.leftFiles() == c.flagFiles; }, kPatience))
        << client.log();
    if (c.status) {
      EXPECT_EQ(client.process->Wait(kPatience), c.status);
      EXPECT_TRUE(cloud.statusReports().empty());
      continue;
    }
    EXPECT_TRUE(client.process->Running()) << client.log();
    const auto reports = cloud.statusReports();
    ASSERT_FALSE(reports.empty());
    std::map<std::string, bool> expected;
    for (auto [node, connected] : c.reportByNode) expected[cloud.nodeAddress(node)] = connected;
    // The full report comes first; what follows are single-address updates.
    EXPECT_EQ(reportedStates(reports.front()), expected);
  }
}

TEST(SessionLaunch, DeviceRequestsCrossTheWholeChainByteExact) {
  SessionCloud cloud(3);
  const std::string payload = testsupport::randomBytes(3 << 20, 11);
  WebServer web(payload);
  testsupport::EchoServer echo;
  Client client(cloud, {"-f", "-l"});
  ASSERT_TRUE(client.logShows("Total up: 3 / 3")) << client.log();
  const std::vector<int> ports = portsByNode(cloud, client);
  ASSERT_EQ(ports.size(), 3u) << client.log();

  const std::string upload = testsupport::randomBytes(1 << 20, 12);
  const std::string tunnelled = testsupport::randomBytes(2 << 20, 13);
  for (int port : ports) {
    SCOPED_TRACE(port);
    auto get = deviceGet(port, web.port(), payload.size());
    ASSERT_TRUE(get);
    EXPECT_TRUE(get->head.starts_with("HTTP/1.1 200")) << get->head;
    EXPECT_TRUE(get->body == payload) << "GET body of " << get->body.size() << " bytes differs";
    auto post = devicePost(port, web.port(), upload);
    ASSERT_TRUE(post);
    EXPECT_TRUE(post->body == upload) << "POST echo of " << post->body.size() << " bytes differs";
    EXPECT_EQ(deviceConnectEcho(port, echo.port(), tunnelled), tunnelled);
  }
  // -l: the bridging proxy writes its tagged lines.
  EXPECT_TRUE(client.logShows("Proxy logging enabled!"));
  EXPECT_TRUE(client.logShows("INFO: "));
}

TEST(SessionLaunch, AfterTheWaveChannelsComeAndGo) {
  SessionCloud cloud(2);
  const std::string payload = testsupport::randomBytes(64 << 10, 21);
  WebServer web(payload);
  Client client(cloud, {"-f"});
  ASSERT_TRUE(client.logShows("Total up: 2 / 2")) << client.log();
  const std::vector<int> ports = portsByNode(cloud, client);
  ASSERT_EQ(ports.size(), 2u);
  const std::string first = cloud.nodeAddress(0);
  const std::size_t reportsAtWave = cloud.statusReports().size();

  // A dropped session comes back and is reported connected again.
  cloud.nodes[0]->DropSessions();
  ASSERT_TRUE(testsupport::eventually(
      [&] {
        const auto reports = cloud.statusReports();
        return reports.size() > reportsAtWave + 1 &&
               reportedStates(reports.back()) == std::map<std::string, bool>{{first, true}} &&
               cloud.nodes[0]->IsForwarding(static_cast<std::uint16_t>(ports[0]));
      },
      kPatience))
      << client.log();
  EXPECT_EQ(client.log().find("Active tunnel count is now"), std::string::npos);
  auto again = deviceGet(ports[0], web.port(), payload.size());
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->body == payload);

  // A tunnel that gives up while another lives: reported not connected,
  // and the other channel goes on serving.
  cloud.nodes[0]->SetRefuseForwards(true);
  cloud.nodes[0]->DropSessions();
  ASSERT_TRUE(client.logShows("Active tunnel count is now 1 / 2")) << client.log();
  ASSERT_TRUE(testsupport::eventually(
      [&] { return reportedStates(cloud.statusReports().back()) == std::map<std::string, bool>{{first, false}}; },
      kPatience));
  EXPECT_TRUE(client.process->Running());
  auto other = deviceGet(ports[1], web.port(), payload.size());
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->body == payload);

  // The last one giving up ends the client.
  cloud.nodes[1]->SetRefuseForwards(true);
  cloud.nodes[1]->DropSessions();
  EXPECT_EQ(client.process->Wait(kPatience), 1);
  EXPECT_NE(client.log().find("No more nodes left, terminating..."), std::string::npos) << client.log();
}

std::size_t openDescriptors(pid_t pid) {
  std::size_t count = 0;
  std::error_code error;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error); !error && it != fs::end(it);
       it.increment(error)) {
    ++count;
  }
  return count;
}

TEST(SessionLaunch, FaultsNeitherEndTheClientNorLeakDescriptors) {
  SessionCloud cloud(2);
  const std::string big = testsupport::randomBytes(64 << 20, 31);
  WebServer web(big);
  WebServer smallWeb(testsupport::randomBytes(256 << 10, 32));
  Client client(cloud, {"-f"});
  ASSERT_TRUE(client.logShows("Total up: 2 / 2")) << client.log();
  const std::vector<int> ports = portsByNode(cloud, client);
  ASSERT_EQ(ports.size(), 2u);
  const std::size_t before = openDescriptors(client.process->pid());

  // Many device connections, the plain and the faulty kind.
  const std::string target = "127.0.0.1:" + std::to_string(smallWeb.port());
  std::uint16_t resetPort = 0;
  const int resetting = testsupport::listenOnLoopback(resetPort);
  std::thread resetter([resetting] {
    for (int fd; (fd = ::accept(resetting, nullptr, nullptr)) >= 0;) {
      const linger abort{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
      ::close(fd);
    }
  });
  struct Fault {
    std::string request;
    bool readsAnswer;
  };
  const Fault faults[] = {
      // a device that disconnects in the middle of its request body
      {"POST http://" + target + "/echo HTTP/1.1\r\nHost: " + target + "\r\nContent-Length: 100000\r\n\r\npartial",
       false},
      // a target that resets the connection
      {"GET http://127.0.0.1:" + std::to_string(resetPort) + "/ HTTP/1.1\r\nHost: x\r\n\r\n", true},
      // a device that leaves in the middle of the answer
      {"GET http://" + target + "/payload HTTP/1.1\r\nHost: " + target + "\r\n\r\n", true},
      // not HTTP at all
      {"\x16\x03\x01 garbage\r\n\r\n", true},
  };
  constexpr int kConnections = 10000;
  constexpr int kDevices = 8;
  std::atomic<int> next{0};
  std::vector<std::thread> devices;
  for (int d = 0; d < kDevices; ++d) {
    devices.emplace_back([&] {
      for (int i; (i = next++) < kConnections;) {
        const int fd = testsupport::dialLoopback(static_cast<std::uint16_t>(ports[i % 2]));
        if (fd < 0) continue;
        const Fault& fault = faults[i % std::size(faults)];
        testsupport::sendAll(fd, fault.request);
        // The first bytes of the answer; keep-alive answers leave the connection open.
        if (fault.readsAnswer) testsupport::receiveUpTo(fd, 1, 2s);
        ::close(fd);
      }
    });
  }
  for (auto& device : devices) device.join();
  ::shutdown(resetting, SHUT_RDWR);
  ::close(resetting);
  resetter.join();

  // A node that stops in the middle of a transfer: the other channel serves.
  std::thread stopper([&] {
    std::this_thread::sleep_for(50ms);
    cloud.nodes[0]->Stop();
  });
  deviceGet(ports[0], web.port(), big.size());
  stopper.join();
  ASSERT_TRUE(client.process->Running()) << client.log();
  auto answer = deviceGet(ports[1], web.port(), big.size());
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->body == big);

  // The stopped node's channel gave up and holds nothing more; every device
  // connection is gone.
  ASSERT_TRUE(client.logShows("Active tunnel count is now 1 / 2")) << client.log();
  EXPECT_TRUE(testsupport::eventually([&] { return openDescriptors(client.process->pid()) <= before; }, kPatience))
      << "descriptors before " << before << ", now " << openDescriptors(client.process->pid());
}

TEST(SessionLaunch, BridgeProxyFlagsRedirectTheForwards) {
  struct Case {
    std::string name;
    bool withIp;
    std::string logLine;
  };
  const Case cases[] = {
      {"ip and port", true, "Bridging proxy used, not starting internal proxy"},
      {"port alone", false, "Bridging proxy ip not set, launching internal proxy on port "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionCloud cloud(1);
    // The named bridge proxy: an echo server, which no HTTP proxy would imitate.
    testsupport::EchoServer bridge;
    std::vector<std::string> flags{"-f", "--bridgeproxyport", std::to_string(bridge.port())};
    if (c.withIp) flags.insert(flags.end(), {"--bridgeproxyip", "127.0.0.1"});
    Client client(cloud, flags);
    ASSERT_TRUE(client.logShows("Total up: 1 / 1")) << client.log();
    EXPECT_NE(client.log().find(c.logLine), std::string::npos) << client.log();
    const std::vector<int> ports = portsByNode(cloud, client);
    ASSERT_EQ(ports.size(), 1u);
    const int fd = testsupport::dialLoopback(static_cast<std::uint16_t>(ports[0]));
    ASSERT_GE(fd, 0);
    const std::string hello = "not HTTP at all\n";
    testsupport::sendAll(fd, hello);
    EXPECT_EQ(testsupport::receiveUpTo(fd, hello.size(), 10s), hello);
    ::close(fd);
  }
}

TEST(SessionLaunch, BackgroundStartPrintsTheTunnelIdAndStopEndsIt) {
  SessionCloud cloud(2);
  const std::string payload = "answer from the user's network\n";
  WebServer web(payload);
  // A versioned install: the program file of this test alone (stop ends the
  // copies of the program file), the command a symlink with another name.
  testsupport::TempDir bin;
  const std::string image = "vantrel-connect";
  fs::copy_file(testsupport::buildPath("src/client/vantrel-connect"), bin / "vantrel-connect-18.6.1");
  fs::create_symlink("vantrel-connect-18.6.1", bin / image);

  Client client(cloud, {"--logfile", "session.log"}, bin / image, image);
  ASSERT_EQ(client.process->Wait(kPatience), 0) << client.log();
  ASSERT_FALSE(cloud.service->TunnelIds().empty());
  EXPECT_EQ(client.process->Stdout(), cloud.service->TunnelIds().back() + "\n");
  EXPECT_TRUE(client.leftFiles().empty());
  ASSERT_FALSE(client.copies().empty());

  // The copy serves devices.
  std::vector<int> ports;
  ASSERT_TRUE(testsupport::eventually(
      [&] {
        const std::string log = testsupport::readFile(client.dir / "session.log");
        static const std::regex forwarding("forwarding remote port (\\d+) to");
        ports.clear();
        for (std::sregex_iterator it(log.begin(), log.end(), forwarding), end; it != end; ++it) {
          ports.push_back(std::stoi((*it)[1]));
        }
        return ports.size() == 2;
      },
      kPatience));
  auto answer = deviceGet(ports[0], web.port(), payload.size());
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, payload);

  testsupport::Program stop({{image, "stop"}, bin / image, {}, client.dir.path()});
  EXPECT_EQ(stop.Wait(kPatience), 0);
  EXPECT_NE(stop.Stderr().find("Vantrel Connect session terminated!"), std::string::npos);
  EXPECT_TRUE(testsupport::eventually([&] { return client.copies().empty(); }, kPatience));
}

// Two starts in one folder at the same moment share the hand-off file's
// name: each must still hand off to its own copy, which serves the session
// its start printed.
TEST(SessionLaunch, TwoStartsInOneFolderEachHandOffToTheirOwnCopy) {
  SessionCloud cloud(1);
  const std::string payload = "answer from the user's network\n";
  WebServer web(payload);
  testsupport::TempDir folder;
  testsupport::TempDir bin;
  fs::copy_file(testsupport::buildPath("src/client/vantrel-connect"), bin / "vantrel-connect");
  struct Reaper {
    const fs::path& folder;
    ~Reaper() {
      for (const auto& entry : fs::directory_iterator("/proc")) {
        std::error_code error;
        if (fs::read_symlink(entry.path() / "cwd", error) == folder) {
          ::kill(std::stoi(entry.path().filename().string()), SIGKILL);
        }
      }
    }
  } reaper{folder.path()};

  // The moment of the clash varies: a second round makes it likelier.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string logs[] = {"first-" + std::to_string(round) + ".log",
                                "second-" + std::to_string(round) + ".log"};
    std::vector<std::unique_ptr<testsupport::Program>> starts;
    for (const auto& log : logs) {
      starts.push_back(std::make_unique<testsupport::Program>(testsupport::Program::Options{
          {"vantrel-connect", "start", "-c", "localhost", "-s", "test-token", "--logfile", log},
          bin / "vantrel-connect",
          {{"VANTREL_DEV_SERVICE_URL", cloud.serviceUrl()}},
          folder.path()}));
    }
    std::vector<std::string> ids;
    for (auto& start : starts) {
      ASSERT_EQ(start->Wait(kPatience), 0) << start->Stderr();
      const std::string out = start->Stdout();
      ASSERT_TRUE(out.size() == 37 && out.back() == '\n') << out;
      ids.push_back(out.substr(0, 36));
    }
    EXPECT_NE(ids[0], ids[1]);
    EXPECT_FALSE(fs::exists(folder / ".backgroundInfo"));

    for (std::size_t i = 0; i < ids.size(); ++i) {
      SCOPED_TRACE(logs[i]);
      // The copy a start handed off to logs into that start's file: the
      // session there is the one the start printed, and it serves devices.
      int port = 0;
      ASSERT_TRUE(testsupport::eventually(
          [&] {
            const std::string log = testsupport::readFile(folder / logs[i]);
            static const std::regex forwarding("forwarding remote port (\\d+) to");
            std::smatch match;
            if (std::regex_search(log, match, forwarding)) port = std::stoi(match[1]);
            return port != 0;
          },
          kPatience));
      const std::string log = testsupport::readFile(folder / logs[i]);
      EXPECT_NE(log.find("Session started, Tunnel ID: " + ids[i] + "\n"), std::string::npos) << log;
      auto answer = deviceGet(port, web.port(), payload.size());
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->body, payload);
      bool reported = false;
      for (const auto& report : cloud.statusReports()) {
        reported = reported || report.find("\"tunnelId\":\"" + ids[i] + "\"") != std::string::npos;
      }
      EXPECT_TRUE(reported) << ids[i];
    }
  }

  testsupport::Program stop({{"vantrel-connect", "stop"}, bin / "vantrel-connect", {}, folder.path()});
  EXPECT_EQ(stop.Wait(kPatience), 0);
}

}  // namespace
}  // namespace sessiontest
