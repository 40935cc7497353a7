// The status endpoint of the real client against the dev cloud: readiness
// as the nodes come and go, metrics that count device requests through a
// node, the status JSON, refusals, the background copy serving it, and no
// secret anywhere in what it shows.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <csignal>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <optional>
#include <regex>

#include "integration/session_cloud.h"
#include "support/child_process.h"
#include "support/loopback.h"
#include "support/tcp_peers.h"
#include "support/temp_dir.h"

namespace sessiontest {
namespace {

struct HttpReply {
  int status = 0;
  std::string head;
  std::string body;
};

// One request on a fresh connection; none when nothing listens or no
// complete head came back.
std::optional<HttpReply> httpRequest(int port, const std::string& path, const std::string& method = "GET") {
  const int fd = testsupport::dialLoopback(static_cast<std::uint16_t>(port));
  if (fd < 0) return std::nullopt;
  testsupport::sendAll(fd, method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  const std::string raw = testsupport::receiveUpTo(fd, 1 << 20, 10s);
  ::close(fd);
  const auto headEnd = raw.find("\r\n\r\n");
  if (headEnd == std::string::npos || raw.size() < 12) return std::nullopt;
  return HttpReply{std::stoi(raw.substr(9, 3)), raw.substr(0, headEnd), raw.substr(headEnd + 4)};
}

// The value of one series ("name{labels}" exactly as written) on a metrics page.
std::optional<double> metric(const std::string& page, const std::string& series) {
  const std::string line = "\n" + series + " ";
  const auto at = ("\n" + page).find(line);
  if (at == std::string::npos) return std::nullopt;
  return std::stod(page.substr(at + line.size() - 1));
}

// Polls /ready until the condition holds for an answer; the last answer.
std::optional<HttpReply> readyWhen(Client& client, int port, const std::function<bool(const HttpReply&)>& condition) {
  std::optional<HttpReply> reply;
  testsupport::eventually(
      [&] {
        reply = httpRequest(port, "/ready");
        return (reply && condition(*reply)) || !client.process->Running();
      },
      kPatience);
  return reply;
}

std::string statusFlag(int port) { return "--status-address=127.0.0.1:" + std::to_string(port); }

TEST(StatusEndpoint, ReadinessFollowsTheLaunchAndTheNodes) {
  SessionCloud cloud(1);
  devcloud::NodeServer& node = *cloud.nodes[0];
  // The first connection to the node hangs in its handshake: the launch
  // wave cannot end yet.
  node.SetStallHandshake(true);
  const int port = testsupport::freePort();
  Client client(cloud, {"-f", statusFlag(port)});

  // The endpoint may answer before the launcher has counted the channel.
  auto ready = readyWhen(client, port, [](const HttpReply& r) { return r.body.find(" of 1 ") != std::string::npos; });
  ASSERT_TRUE(ready) << client.log();
  EXPECT_EQ(ready->status, 503);
  EXPECT_EQ(ready->body, "starting: the tunnels are being launched (0 of 1 channels up)\n");

  // The node comes back: the hung connection ends with the restart and the
  // tunnel's retry gets through.
  const std::uint16_t nodePort = node.Port();
  node.SetStallHandshake(false);
  node.Stop();
  node.Start(nodePort);
  ready = readyWhen(client, port, [](const HttpReply& r) { return r.status == 200; });
  ASSERT_TRUE(ready && ready->status == 200) << client.log();
  EXPECT_EQ(ready->body, "ready\n");
  ASSERT_TRUE(client.logShows("Done launching tunnels! Total up: 1 / 1")) << client.log();

  // The node goes away: its sessions are cut and new connections hang, so
  // the channel stays reconnecting.
  node.SetStallHandshake(true);
  node.DropSessions();
  ready = readyWhen(client, port, [](const HttpReply& r) { return r.status != 200; });
  ASSERT_TRUE(ready) << client.log();
  EXPECT_EQ(ready->status, 503);
  EXPECT_EQ(ready->body, "no channel is up (0 of 1 channels up)\n");
  const auto metrics = httpRequest(port, "/metrics");
  ASSERT_TRUE(metrics);
  const std::string channel = "channel=\"0\",node=\"" + cloud.nodeAddress(0) + "\"";
  EXPECT_EQ(metric(metrics->body, "vantrel_channel_state{" + channel + ",state=\"reconnecting\"}"), 1);
  EXPECT_GE(metric(metrics->body, "vantrel_channel_ssh_reconnects_total{" + channel + "}"), 1);
  EXPECT_EQ(metric(metrics->body, "vantrel_ready"), 0);
}

// One node of three goes away for good: its channel spends its retries and
// is shown failed, while the session, still serving on the other two, is
// ready but degraded.
// A service manager's notification socket (systemd's NOTIFY_SOCKET): one
// datagram per notice, read with a bound.
class NotifySocket {
 public:
  NotifySocket() : path_(dir_ / "notify") {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path_.c_str());
    ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  }
  ~NotifySocket() { ::close(fd_); }
  const std::string& path() const { return path_; }
  std::optional<std::string> Next(std::chrono::milliseconds limit) {
    pollfd waiting{fd_, POLLIN, 0};
    if (::poll(&waiting, 1, static_cast<int>(limit.count())) != 1) return std::nullopt;
    char buffer[4096];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    return n < 0 ? std::nullopt : std::optional<std::string>(std::string(buffer, static_cast<std::size_t>(n)));
  }

 private:
  testsupport::TempDir dir_;
  std::string path_;
  int fd_ = -1;
};

// systemctl start returns when READY=1 comes: by then /ready answers 200.
// Nothing is told while the launch wave runs; the clean stop says so.
TEST(StatusEndpoint, TheServiceManagerIsToldWhenDevicesAreServed) {
  SessionCloud cloud(1);
  devcloud::NodeServer& node = *cloud.nodes[0];
  node.SetStallHandshake(true);
  NotifySocket manager;
  const int port = testsupport::freePort();
  Client client(cloud, {"-f", statusFlag(port)}, {}, "vantrel-connect", "export NOTIFY_SOCKET='" + manager.path() + "'");
  auto ready = readyWhen(client, port, [](const HttpReply& r) { return r.body.find(" of 1 ") != std::string::npos; });
  ASSERT_TRUE(ready && ready->status == 503) << client.log();
  EXPECT_EQ(manager.Next(500ms), std::nullopt);

  const std::uint16_t nodePort = node.Port();
  node.SetStallHandshake(false);
  node.Stop();
  node.Start(nodePort);
  const auto notice = manager.Next(kPatience);
  ASSERT_TRUE(notice) << client.log();
  EXPECT_EQ(*notice, "READY=1\nSTATUS=1 of 1 channels up");
  const auto readyNow = httpRequest(port, "/ready");
  ASSERT_TRUE(readyNow);
  EXPECT_EQ(readyNow->status, 200) << readyNow->body;

  ::kill(client.process->pid(), SIGTERM);
  EXPECT_EQ(manager.Next(kPatience), "STOPPING=1");
  EXPECT_EQ(client.process->Wait(kPatience), 0) << client.log();
}

TEST(StatusEndpoint, AChannelThatGaveUpIsShownFailedAndTheSessionDegraded) {
  SessionCloud cloud(3);
  WebServer web("served");
  const int port = testsupport::freePort();
  Client client(cloud, {"-f", statusFlag(port)});
  auto ready = readyWhen(client, port, [](const HttpReply& r) { return r.status == 200; });
  ASSERT_TRUE(ready && ready->status == 200) << client.log();
  EXPECT_EQ(ready->body, "ready\n");
  const std::string lostNode = cloud.nodeAddress(1);
  cloud.nodes[1]->Stop();
  ASSERT_TRUE(client.logShows("Can't start ssh on tunnel to port")) << client.log();
  ready = readyWhen(client, port, [](const HttpReply&) { return true; });
  ASSERT_TRUE(ready) << client.log();
  EXPECT_EQ(ready->status, 200);
  EXPECT_EQ(ready->body, "degraded (2 of 3 channels up)\n");

  const auto status = httpRequest(port, "/status");
  ASSERT_TRUE(status);
  const auto json = boost::json::parse(status->body).as_object();
  EXPECT_TRUE(json.at("ready").as_bool());
  EXPECT_EQ(json.at("readiness").as_string(), "degraded (2 of 3 channels up)");
  const auto metrics = httpRequest(port, "/metrics");
  ASSERT_TRUE(metrics);
  EXPECT_EQ(metric(metrics->body, "vantrel_ready"), 1);
  const auto& channels = json.at("channels").as_array();
  ASSERT_EQ(channels.size(), 3u);
  for (const auto& value : channels) {
    const auto& channel = value.as_object();
    const std::string node(channel.at("nodeAddress").as_string());
    SCOPED_TRACE(node);
    const std::string state = node == lostNode ? "failed" : "up";
    EXPECT_EQ(channel.at("state").as_string(), state);
    const std::string series = "vantrel_channel_state{channel=\"" + std::to_string(channel.at("channel").as_int64()) +
                               "\",node=\"" + node + "\",state=\"" + state + "\"}";
    EXPECT_EQ(metric(metrics->body, series), 1) << series << "\n" << metrics->body;
    // Devices on the other nodes are served all along.
    if (node == lostNode) continue;
    const auto answer = deviceGet(static_cast<int>(channel.at("remotePort").as_int64()), web.port(), 6);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, "served");
  }
  EXPECT_TRUE(client.process->Running()) << client.log();
}

// The state of the one channel as /status shows it.
std::string channelState(int port) {
  const auto status = httpRequest(port, "/status");
  if (!status || status->status != 200) return "";
  const auto page = boost::json::parse(status->body);
  const auto& channels = page.as_object().at("channels").as_array();
  return channels.size() == 1 ? std::string(channels[0].as_object().at("state").as_string()) : "";
}

// A channel back on its node reports so to the service before it takes
// devices' connections. While the service holds that report, nothing is
// served, and neither /status nor /ready may say otherwise.
TEST(StatusEndpoint, AReconnectedChannelIsUpOnlyOnceItsReportReturned) {
  SessionCloud cloud(1);
  WebServer web("served");
  const int port = testsupport::freePort();
  Client client(cloud, {"-f", statusFlag(port), "--reconnect-window=1m"});
  auto ready = readyWhen(client, port, [](const HttpReply& r) { return r.status == 200; });
  ASSERT_TRUE(ready && ready->status == 200) << client.log();
  const int nodePort = client.forwardedPorts().at(0);

  const std::size_t reportsBefore = cloud.statusReports().size();
  cloud.service->SetStatusBehaviour(devcloud::StatusBehaviour::Hold);
  cloud.nodes[0]->DropSessions();
  const auto backOnTheNode = [&] {
    const auto reports = cloud.statusReports();
    for (std::size_t i = reportsBefore; i < reports.size(); ++i) {
      if (reports[i].find("\"connected\":true") != std::string::npos) return true;
    }
    return false;
  };
  ASSERT_TRUE(testsupport::eventually(backOnTheNode, kPatience)) << client.log();
  ASSERT_TRUE(cloud.nodes[0]->IsForwarding(static_cast<std::uint16_t>(nodePort)));
  // The report waits at the service, so the session takes no device yet.
  EXPECT_EQ(channelState(port), "reconnecting");
  ready = httpRequest(port, "/ready");
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->status, 503) << ready->body;

  cloud.service->SetStatusBehaviour(devcloud::StatusBehaviour::Answer);
  ready = readyWhen(client, port, [](const HttpReply& r) { return r.status == 200; });
  ASSERT_TRUE(ready && ready->status == 200) << client.log();
  EXPECT_EQ(channelState(port), "up");
  const auto answer = deviceGet(nodePort, web.port(), 6);
  ASSERT_TRUE(answer) << client.log();
  EXPECT_EQ(answer->body, "served");
}

TEST(StatusEndpoint, MetricsAndStatusCountDeviceRequestsAndShowNoSecret) {
  SessionCloud cloud(1);
  const std::string payload = testsupport::randomBytes(100'000, 5);
  WebServer web(payload);
  testsupport::EchoServer echo;
  const int port = testsupport::freePort();
  // A port alone is served on 127.0.0.1.
  Client client(cloud, {"-f", "--status-address=" + std::to_string(port)});
  const auto ready = readyWhen(client, port, [](const HttpReply& r) { return r.status == 200; });
  ASSERT_TRUE(ready && ready->status == 200) << client.log();
  const std::vector<int> forwarded = client.forwardedPorts();
  ASSERT_EQ(forwarded.size(), 1u) << client.log();
  const int nodePort = forwarded[0];

  const auto before = httpRequest(port, "/metrics");
  ASSERT_TRUE(before);
  EXPECT_EQ(before->status, 200);
  EXPECT_NE(before->head.find("\r\nContent-Type: text/plain; version=0.0.4\r\n"), std::string::npos) << before->head;

  constexpr int gets = 3;
  for (int i = 0; i < gets; ++i) {
    const auto answer = deviceGet(nodePort, web.port(), payload.size());
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->body, payload);
  }
  const std::string data = testsupport::randomBytes(10'000, 6);
  ASSERT_EQ(deviceConnectEcho(nodePort, echo.port(), data), data);

  const std::string channel = "{channel=\"0\",node=\"" + cloud.nodeAddress(0) + "\"}";
  const auto grew = [&](const std::string& page, const std::string& series) {
    return metric(page, series).value_or(-1) - metric(before->body, series).value_or(0);
  };
  std::string page;
  // The last connection's numbers land as its relay winds down.
  testsupport::eventually(
      [&] {
        page = httpRequest(port, "/metrics").value_or(HttpReply{}).body;
        return grew(page, "vantrel_channel_device_connections_total" + channel) == gets + 1 &&
               metric(page, "vantrel_channel_device_connections_open" + channel) == 0;
      },
      kPatience);
  EXPECT_EQ(grew(page, "vantrel_channel_device_connections_total" + channel), gets + 1) << page;
  EXPECT_EQ(metric(page, "vantrel_channel_device_connections_open" + channel), 0) << page;
  EXPECT_EQ(grew(page, "vantrel_proxy_requests_total{outcome=\"2xx\"}"), gets) << page;
  EXPECT_EQ(grew(page, "vantrel_proxy_connects_total{outcome=\"established\"}"), 1) << page;
  EXPECT_GE(grew(page, "vantrel_channel_sent_bytes_total" + channel), gets * payload.size() + data.size()) << page;
  EXPECT_GE(grew(page, "vantrel_channel_received_bytes_total" + channel), data.size()) << page;
  EXPECT_EQ(metric(page, "vantrel_channel_state{channel=\"0\",node=\"" + cloud.nodeAddress(0) + "\",state=\"up\"}"), 1);
  EXPECT_EQ(metric(page, "vantrel_ready"), 1);
  EXPECT_GE(metric(page, "vantrel_tls_accept_total").value_or(0), 1) << page;
  EXPECT_TRUE(metric(page, "vantrel_tls_conn_lifetime_seconds_count")) << page;
  // Every sample is ours or the process's; every comment is a HELP or TYPE line.
  std::istringstream lines(page);
  for (std::string line; std::getline(lines, line);) {
    const bool comment = line.starts_with("# HELP ") || line.starts_with("# TYPE ");
    const std::string name = comment ? line.substr(7) : line;
    EXPECT_TRUE((comment || !line.starts_with("#")) && (name.starts_with("vantrel_") || name.starts_with("process_")))
        << line;
  }
  EXPECT_TRUE(std::regex_search(page, std::regex("\nvantrel_build_info\\{version=\"18\\.6\\.1\",commit=\"([0-9a-f]{12}|unknown)\"\\} 1\n")))
      << page;
  EXPECT_GT(metric(page, "process_resident_memory_bytes").value_or(0), 1 << 20) << page;
  EXPECT_GT(metric(page, "process_open_fds").value_or(0), 3) << page;
  EXPECT_GE(metric(page, "process_max_fds").value_or(0), metric(page, "process_open_fds").value_or(1)) << page;
  EXPECT_GT(metric(page, "process_cpu_seconds_total").value_or(0), 0) << page;
  // Started within the test's own life.
  const double started = metric(page, "process_start_time_seconds").value_or(0);
  EXPECT_NEAR(started, static_cast<double>(std::time(nullptr)), 120) << page;
  // The page as a scraper's own checker reads it: format and naming rules.
  const testsupport::TempDir scrape;
  {
    std::ofstream(scrape / "metrics.txt") << page;
  }
  testsupport::ChildProcess promtool(
      {{"sh", "-c", "promtool check metrics < '" + (scrape / "metrics.txt").string() + "' 2>&1"}, "/bin/sh", {}, ""});
  EXPECT_EQ(promtool.Wait(30s), 0) << promtool.Output();
  EXPECT_EQ(promtool.Output(), "") << page;

  const auto status = httpRequest(port, "/status");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status, 200);
  EXPECT_NE(status->head.find("\r\nContent-Type: application/json\r\n"), std::string::npos);
  const auto json = boost::json::parse(status->body).as_object();
  EXPECT_FALSE(json.at("tunnelId").as_string().empty());
  EXPECT_NE(client.log().find("Tunnel ID: " + std::string(json.at("tunnelId").as_string())), std::string::npos);
  EXPECT_FALSE(json.at("version").as_string().empty());
  EXPECT_TRUE(json.at("startTime").as_string().ends_with("Z"));
  EXPECT_TRUE(json.at("ready").as_bool());
  const auto& channels = json.at("channels").as_array();
  ASSERT_EQ(channels.size(), 1u);
  const auto& first = channels[0].as_object();
  EXPECT_EQ(first.at("nodeAddress").as_string(), cloud.nodeAddress(0));
  EXPECT_EQ(first.at("remotePort").as_int64(), nodePort);
  EXPECT_EQ(first.at("state").as_string(), "up");
  EXPECT_EQ(first.at("reconnects").as_int64(), 0);
  EXPECT_EQ(first.at("openDeviceConnections").as_int64(), 0);
  EXPECT_EQ(first.at("deviceConnections").as_int64(), gets + 1);
  EXPECT_GE(first.at("bytesToDevices").as_int64(), static_cast<std::int64_t>(gets * payload.size()));
  EXPECT_GT(first.at("bytesFromDevices").as_int64(), 0);
  const auto& keepAlive = json.at("keepAlive").as_object();
  EXPECT_TRUE(keepAlive.contains("lastResult") && keepAlive.contains("failures"));
  EXPECT_EQ(json.at("proxy").as_object().at("2xx").as_int64(), gets);

  // What a scraper sees never holds the token or the session's keys.
  for (const std::string& text : {page, status->body, ready->body}) {
    EXPECT_EQ(text.find("test-token"), std::string::npos);
    EXPECT_EQ(text.find("PRIVATE KEY"), std::string::npos);
  }

  // Other paths and methods.
  const struct {
    std::string method;
    std::string path;
    int status;
  } refusals[] = {{"GET", "/", 404}, {"GET", "/metric", 404}, {"GET", "/../status", 404},
                  {"POST", "/ready", 405}, {"HEAD", "/metrics", 405}, {"PUT", "/nothing", 405}};
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.method + " " + r.path);
    const auto reply = httpRequest(port, r.path, r.method);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, r.status);
  }
  EXPECT_TRUE(client.process->Running()) << client.log();
}

TEST(StatusEndpoint, TheBackgroundCopyServesIt) {
  SessionCloud cloud(1);
  const int port = testsupport::freePort();
  Client client(cloud, {statusFlag(port)});
  ASSERT_EQ(client.process->Wait(kPatience), 0) << client.log();
  const auto ready = readyWhen(client, port, [](const HttpReply& r) { return r.status == 200; });
  ASSERT_TRUE(ready) << client.log();
  EXPECT_EQ(ready->status, 200);
  ASSERT_EQ(client.copies().size(), 1u);
}

TEST(StatusEndpoint, AnAddressThatCannotBeServedEndsTheStart) {
  SessionCloud cloud(1);
  for (const std::string value : {"localhost:9100", "127.0.0.1:0", "127.0.0.1:70000", "::1:80", "[::1]"}) {
    SCOPED_TRACE(value);
    Client client(cloud, {"-f", "--status-address=" + value});
    EXPECT_EQ(client.process->Wait(kPatience), 1);
    EXPECT_NE(client.log().find("Invalid status address: " + value), std::string::npos) << client.log();
  }
  // A port another program holds: refused before a session is opened on
  // the service, which nothing would end otherwise.
  std::uint16_t taken = 0;
  const int holder = testsupport::listenOnLoopback(taken);
  for (const std::vector<std::string>& flags : {std::vector<std::string>{"-f", statusFlag(taken)},
                                                std::vector<std::string>{statusFlag(taken)}}) {
    SCOPED_TRACE(flags.front());
    Client client(cloud, flags);
    EXPECT_EQ(client.process->Wait(kPatience), 1);
    EXPECT_NE(client.log().find("Can't serve status listen tcp 127.0.0.1:"), std::string::npos) << client.log();
    EXPECT_TRUE(client.copies().empty());
  }
  EXPECT_TRUE(cloud.service->TunnelIds().empty());
  ::close(holder);
}

}  // namespace
}  // namespace sessiontest
