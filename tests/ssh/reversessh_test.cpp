// The reverse SSH tunnel against the dev cloud's node server on 127.0.0.1:
// forwarding, the retry budget with its reports to the session service,
// reconnection, keep-alives and a local endpoint that is down.

#include <poll.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "devcloud/service/session_service.h"
#include "kelvologging/kelvologging.h"
#include "serviceconnector/serviceconnector.h"
#include "ssh/channel_pump.h"
#include "ssh/keep_alive.h"
#include "support/child_process.h"
#include "support/tcp_peers.h"
#include "tunnel_fixture.h"

namespace {

using namespace std::chrono_literals;
using sshtest::linesWith;
using sshtest::TunnelRun;

class ReverseTunnel : public ::testing::Test, public sshtest::NodeFixture {
 protected:
  uint16_t remotePort = 0;

  void SetUp() override { remotePort = static_cast<uint16_t>(sshtest::unusedPort()); }

  // Round trip of `size` bytes from a device on the node's forwarded port.
  void expectEcho(std::size_t size, unsigned seed) {
    const std::string payload = testsupport::randomBytes(size, seed);
    const auto echoed = testsupport::roundTrip(remotePort, payload);
    ASSERT_TRUE(echoed.has_value());
    EXPECT_TRUE(*echoed == payload) << "received " << echoed->size() << " of " << payload.size() << " bytes";
  }
};

TEST_F(ReverseTunnel, CarriesDeviceConnectionsByteExactToTheLocalEndpoint) {
  testsupport::EchoServer echo;
  TunnelRun run(Tunnel(echo.port(), remotePort));
  run.Start(*logger);
  const auto up = run.WaitFor(1);
  ASSERT_TRUE(up.has_value()) << Log();
  EXPECT_TRUE(up->front().result);
  EXPECT_FALSE(up->front().err.has_value());
  ASSERT_TRUE(testsupport::eventually([&] { return node->IsForwarding(remotePort); }, 5s));

  // Two devices at once, each with a few MB.
  std::thread second([&] { expectEcho(3 << 20, 2); });
  expectEcho(3 << 20, 1);
  second.join();

  // The first keep-alive goes out as soon as the session is up.
  EXPECT_TRUE(testsupport::eventually([&] { return node->Stats().keepAlivesAnswered > 0; }, 5s));

  node->Stop();
  const auto ended = run.WaitFor(2);
  ASSERT_TRUE(ended.has_value()) << Log();
  EXPECT_FALSE(ended->back().result);
  EXPECT_TRUE(ended->back().err.has_value());
  run.Join();

  const std::string log = Log();
  EXPECT_EQ(linesWith(log, "Ssh session started successfully on tunnel " + std::to_string(nodePort)).size(), 1u)
      << log;
  for (const auto& line : linesWith(log, "SSH")) EXPECT_NE(line.find(" DEBUG "), std::string::npos) << line;
}

TEST_F(ReverseTunnel, ServesNoConnectionBeforeTheSuccessCallbackReturns) {
  uint16_t localPort = 0;
  const int local = testsupport::listenOnLoopback(localPort);
  bool acceptedDuringCallback = true;
  int device = -1;
  TunnelRun run(Tunnel(localPort, remotePort));
  run.Start(*logger, [&](bool result) {
    if (!result || device >= 0) return;
    // The node has the forward now: a device connects while the callback runs.
    device = testsupport::dialLoopback(remotePort);
    testsupport::sendAll(device, "early");
    pollfd pending{local, POLLIN, 0};
    acceptedDuringCallback = ::poll(&pending, 1, 500) != 0;
  });
  ASSERT_TRUE(run.WaitFor(1).has_value());
  EXPECT_FALSE(acceptedDuringCallback);

  pollfd pending{local, POLLIN, 0};
  ASSERT_EQ(::poll(&pending, 1, 5000), 1) << "the connection is served once the callback has returned";
  const int delivered = ::accept(local, nullptr, nullptr);
  EXPECT_EQ(testsupport::receiveUpTo(delivered, 5, 5s), "early");
  ::close(delivered);
  ::close(device);
  ::close(local);
  node->Stop();
  ASSERT_TRUE(run.WaitFor(2).has_value());
}

TEST_F(ReverseTunnel, DroppedSessionReconnectsAndCallsBackAgain) {
  testsupport::EchoServer echo;
  TunnelRun run(Tunnel(echo.port(), remotePort));
  run.Start(*logger);
  ASSERT_TRUE(run.WaitFor(1).has_value()) << Log();

  node->DropSessions();
  const auto again = run.WaitFor(2);
  ASSERT_TRUE(again.has_value()) << Log();
  EXPECT_TRUE(again->at(1).result);
  ASSERT_TRUE(testsupport::eventually([&] { return node->IsForwarding(remotePort); }, 5s));
  expectEcho(64 << 10, 3);

  // The reconnection reset the budget: a stopped node still gets four attempts.
  node->Stop();
  const auto ended = run.WaitFor(3);
  ASSERT_TRUE(ended.has_value()) << Log();
  EXPECT_FALSE(ended->at(2).result);
  run.Join();
  const std::string log = Log();
  EXPECT_EQ(linesWith(log, "hit error, sleeping and retrying...").size(), 4u) << log;  // 1 after the drop, 3 after the stop
  EXPECT_EQ(linesWith(log, "timed out after retrying").size(), 1u) << log;
}

// Keep-alives go on while the node answers them, with success or with
// failure, and the session stays.
TEST_F(ReverseTunnel, KeepAlivesGoOnWhateverTheNodeAnswers) {
  struct ShortInterval {
    ShortInterval() { reversessh::setKeepAliveIntervalForTests(50ms); }
    ~ShortInterval() { reversessh::setKeepAliveIntervalForTests(30s); }
  } shortInterval;
  const std::string sendFailed = "Got an error when trying to send OOB";
  for (const bool fail : {false, true}) {
    SCOPED_TRACE(fail ? "answered with failure" : "answered with success");
    node->Start(nodePort);
    node->SetFailKeepAlives(fail);
    const int answeredBefore = node->Stats().keepAlivesAnswered;
    const std::size_t sendFailuresBefore = linesWith(Log(), sendFailed).size();
    testsupport::EchoServer echo;
    TunnelRun run(Tunnel(echo.port(), remotePort));
    run.Start(*logger);
    ASSERT_TRUE(run.WaitFor(1).has_value()) << Log();
    ASSERT_TRUE(testsupport::eventually([&] { return node->IsForwarding(remotePort); }, 5s));
    EXPECT_TRUE(testsupport::eventually([&] { return node->Stats().keepAlivesAnswered >= answeredBefore + 3; }, 10s))
        << node->Stats().keepAlivesAnswered - answeredBefore << " answered";
    expectEcho(64 << 10, 4);
    EXPECT_EQ(run.Outcomes().size(), 1u) << Log();
    EXPECT_EQ(linesWith(Log(), sendFailed).size(), sendFailuresBefore) << Log();
    node->Stop();
    ASSERT_TRUE(run.WaitFor(2).has_value()) << Log();
  }
}

// A node that stops answering while its connection stays open is given
// three keep-alive intervals; then its session ends, logged with why, and
// goes through the retry policy. A node that only drops keep-alives takes
// the new session; a hung node session still holds the forwarded port, so
// the retries are refused and the tunnel gives up.
TEST_F(ReverseTunnel, ANodeThatLeavesAKeepAliveUnansweredForThreeIntervalsLosesItsSession) {
  struct ShortInterval {
    ShortInterval() { reversessh::setKeepAliveIntervalForTests(100ms); }
    ~ShortInterval() { reversessh::setKeepAliveIntervalForTests(30s); }
  } shortInterval;
  const std::string warning = "Node node.test:" + std::to_string(nodePort) +
                              " gave no reply to a keep-alive within 300 ms, ending its session";
  const std::string cause = "ssh: session ended: no reply to a keep-alive within 300 ms";
  const std::string endLine = "Got SSH error on tunnel " + std::to_string(remotePort);
  testsupport::EchoServer echo;
  TunnelRun run(Tunnel(echo.port(), remotePort));
  int sessions = 0;
  // The second session is answered again from its first keep-alive on.
  run.Start(*logger, [&](bool up) {
    if (up && ++sessions == 2) node->SetHoldKeepAlives(false);
  });
  ASSERT_TRUE(run.WaitFor(1).has_value()) << Log();
  ASSERT_TRUE(testsupport::eventually([&] { return node->IsForwarding(remotePort); }, 5s));

  // Answered keep-alives keep the session, however many intervals go by.
  int answered = node->Stats().keepAlivesAnswered;
  ASSERT_TRUE(testsupport::eventually([&] { return node->Stats().keepAlivesAnswered >= answered + 5; }, 10s));
  EXPECT_EQ(run.Outcomes().size(), 1u) << Log();

  node->SetHoldKeepAlives(true);
  auto outcomes = run.WaitFor(2);
  ASSERT_TRUE(outcomes.has_value()) << Log();
  EXPECT_TRUE(outcomes->back().result) << "the retry brought a new session up";
  std::string log = Log();
  EXPECT_EQ(linesWith(log, warning).size(), 1u) << log;
  for (const auto& line : linesWith(log, warning)) EXPECT_NE(line.find(" WARNIN "), std::string::npos) << line;
  ASSERT_EQ(linesWith(log, endLine).size(), 1u) << log;
  EXPECT_NE(linesWith(log, endLine)[0].find(cause), std::string::npos) << log;

  ASSERT_TRUE(testsupport::eventually([&] { return node->IsForwarding(remotePort); }, 5s));
  expectEcho(64 << 10, 8);
  answered = node->Stats().keepAlivesAnswered;
  ASSERT_TRUE(testsupport::eventually([&] { return node->Stats().keepAlivesAnswered >= answered + 5; }, 10s));

  node->FreezeSessions();
  outcomes = run.WaitFor(3);
  ASSERT_TRUE(outcomes.has_value()) << Log();
  EXPECT_FALSE(outcomes->back().result) << Log();
  run.Join();
  log = Log();
  EXPECT_EQ(linesWith(log, warning).size(), 2u) << log;
  const auto ends = linesWith(log, endLine);
  ASSERT_EQ(ends.size(), 5u) << log;  // the silent session, then four refused forwards
  EXPECT_NE(ends[1].find(cause), std::string::npos) << ends[1];
  EXPECT_EQ(linesWith(log, "timed out after retrying").size(), 1u) << log;
}

// With a reconnect window the tunnel rides out a node outage longer than
// the retry budget, shown reconnecting meanwhile, and gives up only once
// the window has passed since the session dropped.
TEST_F(ReverseTunnel, AReconnectWindowRidesOutAnOutageAndGivesUpAfterIt) {
  status::ChannelCounters counters(0, "node.test", remotePort, std::to_string(nodePort));
  testsupport::EchoServer echo;
  reversessh::SSHtunnel tunnel = Tunnel(echo.port(), remotePort);
  tunnel.ReconnectWindow = 3s;
  tunnel.Counters = &counters;
  TunnelRun run(std::move(tunnel));
  run.Start(*logger);
  ASSERT_TRUE(run.WaitFor(1).has_value()) << Log();

  // Four attempts 200 ms apart take well under a second.
  node->Stop();
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(run.Outcomes().size(), 1u) << Log();
  EXPECT_EQ(counters.GetState(), status::ChannelState::Reconnecting);
  EXPECT_GE(linesWith(Log(), "hit error, sleeping and retrying...").size(), 3u) << Log();
  node->Start(nodePort);
  const auto back = run.WaitFor(2);
  ASSERT_TRUE(back.has_value()) << Log();
  EXPECT_TRUE(back->back().result);
  ASSERT_TRUE(testsupport::eventually([&] { return node->IsForwarding(remotePort); }, 5s));
  expectEcho(64 << 10, 10);

  const auto dropped = std::chrono::steady_clock::now();
  node->Stop();
  const auto ended = run.WaitFor(3);
  ASSERT_TRUE(ended.has_value()) << Log();
  EXPECT_FALSE(ended->back().result);
  EXPECT_GE(std::chrono::steady_clock::now() - dropped, 3s);
  run.Join();
  EXPECT_EQ(linesWith(Log(), "timed out after retrying").size(), 1u) << Log();
}

// The node holds its reply to the first keep-alive for longer than any wait
// of this test: device connections are served all the same.
TEST_F(ReverseTunnel, DeviceTrafficFlowsWhileAKeepAliveAwaitsItsReply) {
  node->SetHoldKeepAlives(true);
  testsupport::EchoServer echo;
  TunnelRun run(Tunnel(echo.port(), remotePort));
  run.Start(*logger);
  ASSERT_TRUE(run.WaitFor(1).has_value()) << Log();
  ASSERT_TRUE(testsupport::eventually([&] { return node->IsForwarding(remotePort); }, 5s));
  ASSERT_TRUE(testsupport::eventually([&] { return node->Stats().keepAlivesHeld > 0; }, 5s));

  expectEcho(256 << 10, 5);
  std::thread second([&] { expectEcho(64 << 10, 6); });
  expectEcho(64 << 10, 7);
  second.join();
  EXPECT_EQ(node->Stats().keepAlivesHeld, 1) << "the reply is still outstanding";
  EXPECT_EQ(run.Outcomes().size(), 1u) << Log();
  node->Stop();
  ASSERT_TRUE(run.WaitFor(2).has_value());
}

// An ended session is logged with why it ended, not with a text some
// unrelated libssh call left behind.
TEST_F(ReverseTunnel, EndedSessionIsLoggedWithItsCause) {
  struct Case {
    const char* name;
    void (devcloud::NodeServer::*end)();
    const char* cause;
  };
  const Case cases[] = {
      {"the node cuts the connection", &devcloud::NodeServer::DropSessions,
       "ssh: session ended: the node closed the connection"},
      {"the node ends the session", &devcloud::NodeServer::EndSessions,
       "ssh: session ended: Received SSH_MSG_DISCONNECT"},
  };
  testsupport::EchoServer echo;
  TunnelRun run(Tunnel(echo.port(), remotePort));
  run.Start(*logger);
  std::size_t outcomes = 1;
  ASSERT_TRUE(run.WaitFor(outcomes).has_value()) << Log();
  const std::string endLine = "Got SSH error on tunnel " + std::to_string(remotePort);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(testsupport::eventually([&] { return node->IsForwarding(remotePort); }, 5s));
    (node.get()->*c.end)();
    ASSERT_TRUE(run.WaitFor(++outcomes).has_value()) << Log();  // the next session is up
    const auto ends = linesWith(Log(), endLine);
    ASSERT_FALSE(ends.empty()) << Log();
    EXPECT_NE(ends.back().find(c.cause), std::string::npos) << ends.back();
  }
  EXPECT_EQ(Log().find("No channel request"), std::string::npos) << Log();
  node->Stop();
  ASSERT_TRUE(run.WaitFor(outcomes + 1).has_value());
}

TEST_F(ReverseTunnel, LocalEndpointDownClosesTheDeviceConnectionQuietly) {
  TunnelRun run(Tunnel(sshtest::unusedPort(), remotePort));
  run.Start(*logger);
  ASSERT_TRUE(run.WaitFor(1).has_value()) << Log();
  ASSERT_TRUE(testsupport::eventually([&] { return node->IsForwarding(remotePort); }, 5s));
  ASSERT_TRUE(testsupport::eventually([&] { return Log().find("started successfully") != std::string::npos; }, 5s));
  const std::string logBefore = Log();

  const int device = testsupport::dialLoopback(remotePort);
  ASSERT_GE(device, 0);
  EXPECT_TRUE(testsupport::closedByPeer(device, 5s));
  ::close(device);

  EXPECT_EQ(run.Outcomes().size(), 1u) << "the session stays up";
  EXPECT_TRUE(node->IsForwarding(remotePort));
  EXPECT_EQ(Log(), logBefore) << "nothing is logged for a forwarded connection";
  node->Stop();
  ASSERT_TRUE(run.WaitFor(2).has_value());
}

// An end of stream travels on as TCP's half-close, each way: what the
// other side still sends arrives whole; a side left silent after the
// other's end is closed once the bound has passed, at both ends.
TEST_F(ReverseTunnel, HalfClosesTravelEachWayAndASilentSideIsClosedAfterTheBound) {
  struct ShortBound {
    ShortBound() { reversessh::setSilentAfterEndForTests(300ms); }
    ~ShortBound() { reversessh::setSilentAfterEndForTests(2min); }
  } bound;
  enum class Ends { DeviceThenLocalAnswers, DeviceAndLocalIsSilent, LocalAndDeviceIsSilent };
  struct Case {
    const char* name;
    Ends ends;
  };
  uint16_t localPort = 0;
  const int listener = testsupport::listenOnLoopback(localPort);
  TunnelRun run(Tunnel(localPort, remotePort));
  run.Start(*logger);
  ASSERT_TRUE(run.WaitFor(1).has_value()) << Log();
  ASSERT_TRUE(testsupport::eventually([&] { return node->IsForwarding(remotePort); }, 5s));

  const std::string question = testsupport::randomBytes(1 << 20, 31);
  const std::string answer(question.rbegin(), question.rend());
  for (const Case& c : {Case{"device ends, the local endpoint answers once it read all", Ends::DeviceThenLocalAnswers},
                        Case{"device ends, the local endpoint stays silent", Ends::DeviceAndLocalIsSilent},
                        Case{"the local endpoint ends, the device stays silent", Ends::LocalAndDeviceIsSilent}}) {
    SCOPED_TRACE(c.name);
    const int device = testsupport::dialLoopback(remotePort);
    ASSERT_GE(device, 0);
    pollfd waiting{listener, POLLIN, 0};
    ASSERT_EQ(::poll(&waiting, 1, 5000), 1);
    const int local = ::accept(listener, nullptr, nullptr);
    ASSERT_GE(local, 0);
    if (c.ends == Ends::LocalAndDeviceIsSilent) {
      ASSERT_TRUE(testsupport::sendAll(local, "hello"));
      ::shutdown(local, SHUT_WR);
      EXPECT_EQ(testsupport::receiveUpTo(device, 6, 5s), "hello") << "then its end of stream";
    } else {
      ASSERT_TRUE(testsupport::sendAll(device, question));
      ::shutdown(device, SHUT_WR);
      EXPECT_TRUE(testsupport::receiveUpTo(local, question.size() + 1, 5s) == question) << "then its end of stream";
    }
    if (c.ends == Ends::DeviceThenLocalAnswers) {
      std::thread answering([&] {
        testsupport::sendAll(local, answer);
        ::shutdown(local, SHUT_WR);
      });
      const std::string got = testsupport::receiveUpTo(device, answer.size() + 1, 5s);
      answering.join();
      EXPECT_EQ(got.size(), answer.size());
      EXPECT_TRUE(got == answer) << "bytes differ";
    }
    // Well past the bound, well before the test's patience.
    EXPECT_TRUE(testsupport::closedByPeer(local, 5s)) << "the local endpoint's connection is let go";
    if (c.ends != Ends::DeviceThenLocalAnswers) {
      EXPECT_TRUE(testsupport::closedByPeer(device, 5s)) << "the device's connection is let go";
    }
    ::close(local);
    ::close(device);
  }
  ::close(listener);
  node->Stop();
  ASSERT_TRUE(run.WaitFor(2).has_value());
}

// The session service of the dev cloud records the status reports.
TEST_F(ReverseTunnel, RefusedForwardMakesFourAttemptsThreeReportsAndOneFailure) {
  devcloud::SessionService service({devcloud::TunnelPlan{key.privateKeyPem, "", "", {"node.test:443"}}});
  const uint16_t servicePort = service.Start();
  auto& connector = serviceconnector::GetInstance();
  // The connector outlives this test (and its reports may too): it gets the program logger.
  connector.Init("http://127.0.0.1:" + std::to_string(servicePort), "token", "cloud.test", nullptr,
                 kelvologging::GetLogger());
  ASSERT_TRUE(connector.StartSession().first);
  components::SessionStatus status{connector.GetClientTunnel()->TunnelId, std::vector<components::STunnel>{}};
  connector.SessionStatus(status);

  node->SetRefuseForwards(true);
  reversessh::SSHtunnel tunnel = Tunnel(sshtest::unusedPort(), remotePort);
  std::vector<sshtest::Outcome> outcomes;
  const auto started = std::chrono::steady_clock::now();
  tunnel.Start([&](bool result, reversessh::SSHtunnel&, common::Error err) { outcomes.push_back({result, err}); },
               *logger);
  const auto elapsed = std::chrono::steady_clock::now() - started;

  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_FALSE(outcomes[0].result);
  ASSERT_TRUE(outcomes[0].err.has_value());
  EXPECT_NE(outcomes[0].err->find("denied"), std::string::npos) << *outcomes[0].err;
  EXPECT_EQ(node->Stats().forwardRequests, 4);
  EXPECT_GE(elapsed, 600ms) << "three pauses of 200 ms";
  EXPECT_FALSE(tunnel.established);

  const std::string address = tunnel.Channel.TargetAddress;
  auto notConnectedReports = [&] {
    int reports = 0;
    for (const auto& request : service.Requests()) {
      if (request.target == "/client/session/status" &&
          request.body.find("\"address\":\"" + address + "\",\"connected\":false") != std::string::npos) {
        ++reports;
      }
    }
    return reports;
  };
  EXPECT_TRUE(testsupport::eventually([&] { return notConnectedReports() == 3; }, 10s)) << notConnectedReports();

  const std::string log = Log();
  EXPECT_EQ(linesWith(log, "Registering " + address + " in session with connected=false").size(), 3u) << log;
  const auto gaveUp = linesWith(log, "SSH Tunnel to " + std::to_string(remotePort) + " timed out after retrying");
  ASSERT_EQ(gaveUp.size(), 1u) << log;
  EXPECT_NE(gaveUp[0].find(" DEBUG "), std::string::npos);
  EXPECT_EQ(linesWith(log, "Got SSH error on tunnel " + std::to_string(remotePort)).size(), 4u) << log;
}

}  // namespace
