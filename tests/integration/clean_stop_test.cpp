// How a running client ends, black box: a stop signal to the foreground
// process or to the background copy ends the session on the service, the
// stop command asks before it forces, and the security token reaches both
// processes without their command lines.

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <thread>

#include "integration/session_cloud.h"

namespace sessiontest {
namespace {

using Clock = std::chrono::steady_clock;

// The whole stop of a client, from the signal to its end.
constexpr auto kStopBudget = 3s;

// Copies left by a client that ends are handed to this test process, so
// their exit statuses can be read and none is left behind.
const bool kCollectsOrphans = ::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0;

// A client started with exactly these arguments after "start" and these
// environment changes, in a folder of its own, logging to session.log
// there (the copy too).
struct StartedClient {
  StartedClient(const SessionCloud& cloud, std::vector<std::string> flags,
                std::map<std::string, std::optional<std::string>> environment = {},
                fs::path program = testsupport::buildPath("src/client/vantrel-connect")) {
    std::vector<std::string> arguments{"vantrel-connect", "start", "-c", "localhost", "--logfile", "session.log"};
    arguments.insert(arguments.end(), flags.begin(), flags.end());
    environment["VANTREL_DEV_SERVICE_URL"] = cloud.serviceUrl();
    process = std::make_unique<testsupport::Program>(
        testsupport::Program::Options{arguments, program, environment, dir.path()});
  }
  ~StartedClient() {
    for (pid_t pid : copies()) ::kill(pid, SIGKILL);
    for (pid_t pid : copies()) ::waitpid(pid, nullptr, 0);
  }

  std::string log() const { return testsupport::readFile(dir / "session.log"); }
  bool logShows(const std::string& text) const {
    return testsupport::eventually([&] { return log().find(text) != std::string::npos; }, kPatience);
  }

  // Running processes other than the one started here in our folder: the
  // background copies.
  std::vector<pid_t> copies() const {
    return processesWorkingIn(dir.path(), process->pid());
  }

  testsupport::TempDir dir;
  std::unique_ptr<testsupport::Program> process;
};

// The exit status of a process this test collects (its child, or an orphan
// handed to it), once it ended within the limit; -1 for a signal.
std::optional<int> exitStatusWithin(pid_t pid, std::chrono::milliseconds limit) {
  std::optional<int> status;
  testsupport::eventually(
      [&] {
        int raw = 0;
        if (::waitpid(pid, &raw, WNOHANG) != pid) return false;
        status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        return true;
      },
      limit);
  return status;
}

// The node ports the client asked to forward, from its debug log.
std::vector<int> forwardedPorts(const std::string& log) {
  std::vector<int> ports;
  static const std::regex forwarding("forwarding remote port (\\d+) to");
  for (std::sregex_iterator it(log.begin(), log.end(), forwarding), end; it != end; ++it) {
    ports.push_back(std::stoi((*it)[1]));
  }
  return ports;
}

std::string commandLineOf(pid_t pid) { return testsupport::readFile("/proc/" + std::to_string(pid) + "/cmdline"); }
std::string environmentOf(pid_t pid) { return testsupport::readFile("/proc/" + std::to_string(pid) + "/environ"); }

// The stop calls the service received, by tunnel id, with the token each carried.
std::vector<std::pair<std::string, std::string>> stopCalls(const SessionCloud& cloud) {
  std::vector<std::pair<std::string, std::string>> calls;
  const std::string prefix = "/client/session/stop/";
  for (const auto& request : cloud.service->Requests()) {
    if (request.target.starts_with(prefix)) {
      calls.emplace_back(request.target.substr(prefix.size()), request.header("X-Offline-Token"));
    }
  }
  return calls;
}

TEST(CleanStop, ASignalEndsTheSessionOnTheServiceAndTheProcess) {
  ASSERT_TRUE(kCollectsOrphans);
  struct Case {
    std::string name;
    bool background;
    int signal;
    std::string signalName;
  };
  const Case cases[] = {
      {"foreground, SIGTERM", false, SIGTERM, "SIGTERM"},
      {"foreground, SIGINT", false, SIGINT, "SIGINT"},
      {"foreground, SIGHUP (its terminal closed)", false, SIGHUP, "SIGHUP"},
      {"background copy, SIGTERM", true, SIGTERM, "SIGTERM"},
      {"background copy, SIGINT", true, SIGINT, "SIGINT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionCloud cloud(2);
    StartedClient client(cloud, c.background ? std::vector<std::string>{"-s", "test-token"}
                                             : std::vector<std::string>{"-s", "test-token", "-f"});
    pid_t running = client.process->pid();
    if (c.background) {
      ASSERT_EQ(client.process->Wait(kPatience), 0) << client.process->Stderr();
      ASSERT_EQ(client.copies().size(), 1u);
      running = client.copies().front();
    }
    ASSERT_TRUE(client.logShows("Done launching tunnels!")) << client.log();
    const std::vector<int> ports = forwardedPorts(client.log());
    ASSERT_EQ(ports.size(), 2u) << client.log();
    ASSERT_EQ(cloud.service->TunnelIds().size(), 1u);
    const std::string tunnelId = cloud.service->TunnelIds().front();

    const auto signalled = Clock::now();
    ASSERT_EQ(::kill(running, c.signal), 0);
    const auto status = c.background ? exitStatusWithin(running, kPatience) : client.process->Wait(kPatience);
    const auto took = Clock::now() - signalled;
    EXPECT_EQ(status, 0);
    EXPECT_LT(took, kStopBudget) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    EXPECT_EQ(cloud.service->StoppedSessions(), std::vector<std::string>{tunnelId});
    EXPECT_EQ(stopCalls(cloud), (std::vector<std::pair<std::string, std::string>>{{tunnelId, "test-token"}}));
    EXPECT_NE(client.log().find("Stopping on " + c.signalName + ": session ended on the service"), std::string::npos)
        << client.log();
    // The forwards are gone from the nodes (each node notices on its own
    // thread, a moment after the client left), and no process is left.
    for (const auto& node : cloud.nodes) {
      for (int port : ports) {
        EXPECT_TRUE(testsupport::eventually(
            [&] { return !node->IsForwarding(static_cast<std::uint16_t>(port)); }, kPatience))
            << port;
      }
    }
    EXPECT_TRUE(client.copies().empty());
  }
}

// The service holds the stop call's answer: the first signal still ends the
// process within the budget, a second one at once.
TEST(CleanStop, AHangingServiceDelaysTheEndNoLongerThanTheBudget) {
  struct Case {
    std::string name;
    bool secondSignal;
    std::chrono::milliseconds limit;
  };
  const Case cases[] = {
      {"one signal", false, kStopBudget},
      {"a second signal", true, 500ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionCloud cloud(1);
    cloud.service->SetStopBehaviour(devcloud::StopBehaviour::Hold);
    StartedClient client(cloud, {"-s", "test-token", "-f"});
    ASSERT_TRUE(client.logShows("Done launching tunnels!")) << client.log();

    auto sent = Clock::now();
    ASSERT_EQ(::kill(client.process->pid(), SIGTERM), 0);
    ASSERT_TRUE(testsupport::eventually([&] { return !cloud.service->StoppedSessions().empty(); }, kStopBudget));
    if (c.secondSignal) {
      sent = Clock::now();
      ASSERT_EQ(::kill(client.process->pid(), SIGTERM), 0);
    }
    EXPECT_EQ(client.process->Wait(kPatience), 0);
    const auto took = Clock::now() - sent;
    EXPECT_LT(took, c.limit) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    const std::string expected = c.secondSignal ? "Stopping at once on a second SIGTERM"
                                                : "Stopping on SIGTERM: the session service did not take the end";
    EXPECT_NE(client.log().find(expected), std::string::npos) << client.log();
  }
}

// A stop while the service is still answering the start: the session it
// opens is ended too when the answer comes within the budget; otherwise the
// log says it could not be.
TEST(CleanStop, AStopDuringTheStartCallEndsTheSessionItOpens) {
  struct Case {
    std::string name;
    devcloud::StartBehaviour start;
    bool ended;
    std::string logged;
  };
  const Case cases[] = {
      {"answered a second later", devcloud::StartBehaviour::AcceptLate, true,
       "Stopping on SIGTERM: session ended on the service"},
      {"answer held back", devcloud::StartBehaviour::AcceptHeld, false,
       "Stopping on SIGTERM: the session service did not answer the start in time"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionCloud cloud(1);
    cloud.service->SetStartBehaviour(c.start);
    StartedClient client(cloud, {"-s", "test-token", "-f"});
    ASSERT_TRUE(testsupport::eventually([&] { return !cloud.service->TunnelIds().empty(); }, kPatience));
    const std::string tunnelId = cloud.service->TunnelIds().front();

    const auto signalled = Clock::now();
    ASSERT_EQ(::kill(client.process->pid(), SIGTERM), 0);
    EXPECT_EQ(client.process->Wait(kPatience), 0);
    const auto took = Clock::now() - signalled;
    EXPECT_LT(took, kStopBudget) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    EXPECT_EQ(cloud.service->StoppedSessions(), c.ended ? std::vector<std::string>{tunnelId} : std::vector<std::string>{});
    EXPECT_NE(client.log().find(c.logged), std::string::npos) << client.log();
    EXPECT_EQ(client.log().find("Done launching tunnels!"), std::string::npos) << client.log();
  }
}

// A stop of a background start around the moment the session goes to the
// copy: either the copy has it whole (and it stays open), or the stop ends it
// and no copy is started. Never a copy serving a session the service ended.
TEST(CleanStop, AStopAroundTheHandOffLeavesNoCopyOnAnEndedSession) {
  ASSERT_TRUE(kCollectsOrphans);
  // After the service opened the session; its answer comes 1 s later, the
  // node's probe and the hand-off follow within some tens of milliseconds.
  for (const auto delay : {950ms, 1000ms, 1030ms, 1060ms, 1090ms, 1120ms, 1150ms, 1200ms, 1400ms}) {
    SCOPED_TRACE(std::to_string(delay.count()) + " ms");
    SessionCloud cloud(1);
    cloud.service->SetStartBehaviour(devcloud::StartBehaviour::AcceptLate);
    StartedClient client(cloud, std::vector<std::string>{"-s", "test-token"});
    const auto deadline = Clock::now() + kPatience;
    while (cloud.service->TunnelIds().empty() && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
    ASSERT_FALSE(cloud.service->TunnelIds().empty());
    const auto opened = Clock::now();
    const std::string tunnelId = cloud.service->TunnelIds().front();

    std::this_thread::sleep_until(opened + delay);
    ASSERT_EQ(::kill(client.process->pid(), SIGTERM), 0);
    const auto status = client.process->Wait(kPatience);
    const bool ended = !cloud.service->StoppedSessions().empty();
    if (ended) {
      // A start that was stopped has not succeeded.
      EXPECT_EQ(status, 255);
      EXPECT_EQ(cloud.service->StoppedSessions(), std::vector<std::string>{tunnelId});
      // A copy would show within its start-up; none may come.
      std::this_thread::sleep_for(300ms);
      EXPECT_TRUE(client.copies().empty()) << client.log();
    } else {
      // The copy has the session: the start either succeeded before the
      // signal or, stopped while waiting for the copy, has not.
      EXPECT_TRUE(status == 0 || status == 255) << status.value_or(-1);
      EXPECT_EQ(client.copies().size(), 1u) << client.log();
    }
  }
}

// A background start whose copy needs longer than the foreground's wait
// (a node that accepts TCP but never answers TLS holds the launch wave)
// fails and leaves nothing running: the copy is stopped, the session ended
// on the service (by the copy when it takes the stop request, by the start
// when the copy had to be forced), the flag files gone.
TEST(CleanStop, AStartThatGivesUpOnItsCopyEndsTheCopyAndTheSession) {
  ASSERT_TRUE(kCollectsOrphans);
  struct Case {
    std::string name;
    bool frozenCopy;  // stopped (SIGSTOP): it cannot take the request
    std::string copyLogged;
    std::string startReported;
    std::chrono::milliseconds limit;  // from the start to its exit
  };
  const Case cases[] = {
      {"the copy takes the stop request", false, "Stopping on SIGTERM: session ended on the service",
       "no verdict from the background copy in time: the copy was stopped", 6s + kStopBudget + 3s},
      {"a frozen copy is forced", true, "",
       "no verdict from the background copy in time: the copy did not take the stop request and was forced; "
       "session ended on the service",
       6s + 5s + 5s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionCloud cloud(2);
    cloud.nodes[1]->SetStallHandshake(true);
    const auto started = Clock::now();
    StartedClient client(cloud, {"-s", "test-token"});
    // The copy, once it has taken the session (else the start ends it for
    // not taking it); helper programs of the start work in the folder too.
    pid_t copy = 0;
    ASSERT_TRUE(testsupport::eventually(
        [&] {
          for (pid_t pid : client.copies()) {
            if (commandLineOf(pid).find("--backgroundinfo=DUMMY") != std::string::npos) copy = pid;
          }
          return copy != 0 && !fs::exists(client.dir / ".backgroundInfo");
        },
        kPatience))
        << client.process->Stderr();
    if (c.frozenCopy) {
      ASSERT_EQ(::kill(copy, SIGSTOP), 0);
    }

    const auto status = client.process->Wait(kPatience);
    const auto took = Clock::now() - started;
    EXPECT_EQ(status, 255) << client.process->Stderr();
    EXPECT_LT(took, c.limit) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    EXPECT_EQ(client.process->Stdout(), "");
    EXPECT_NE(client.process->Stderr().find(c.startReported), std::string::npos) << client.process->Stderr();
    if (!c.copyLogged.empty()) {
      EXPECT_NE(client.log().find(c.copyLogged), std::string::npos) << client.log();
    }
    // Nothing of the client is left, no flag file either, and the service
    // saw the session end once.
    EXPECT_TRUE(client.copies().empty());
    EXPECT_EQ(::kill(copy, 0), -1);
    EXPECT_FALSE(testsupport::eventually([&] { return !client.copies().empty(); }, 300ms));
    for (const auto& entry : fs::directory_iterator(client.dir.path())) {
      EXPECT_EQ(entry.path().filename(), "session.log");
    }
    ASSERT_EQ(cloud.service->TunnelIds().size(), 1u);
    const std::string tunnelId = cloud.service->TunnelIds().front();
    EXPECT_EQ(stopCalls(cloud), (std::vector<std::pair<std::string, std::string>>{{tunnelId, "test-token"}}));
    // The channel that came up no longer forwards.
    for (int port : forwardedPorts(client.log())) {
      EXPECT_TRUE(testsupport::eventually(
          [&] { return !cloud.nodes[0]->IsForwarding(static_cast<std::uint16_t>(port)); }, kPatience))
          << port;
    }
  }
}

// The copy's success lands around the start's last poll (its stalled node
// comes back a moment before or after): the start either reports success
// and the copy serves on, or reports failure and nothing is left: no copy,
// no flag file, the session ended once. Never a success for a stopped
// copy, nor a failure with the copy or its success left behind.
TEST(CleanStop, ASuccessAsTheStartGivesUpIsEitherKeptWholeOrUndoneWhole) {
  ASSERT_TRUE(kCollectsOrphans);
  // After the copy took the hand-off; the start's polls end 6 s later.
  for (const auto delay : {5500ms, 5800ms, 5850ms, 5900ms, 5950ms, 6400ms}) {
    SCOPED_TRACE(std::to_string(delay.count()) + " ms");
    SessionCloud cloud(1);
    devcloud::NodeServer& node = *cloud.nodes[0];
    node.SetStallHandshake(true);
    StartedClient client(cloud, {"-s", "test-token"});
    ASSERT_TRUE(testsupport::eventually(
        [&] {
          for (pid_t pid : client.copies()) {
            if (commandLineOf(pid).find("--backgroundinfo=DUMMY") != std::string::npos) {
              return !fs::exists(client.dir / ".backgroundInfo");
            }
          }
          return false;
        },
        kPatience));
    const auto handedOff = Clock::now();

    // The hung connection ends with the restart; the retry gets through.
    std::this_thread::sleep_until(handedOff + delay);
    const std::uint16_t port = node.Port();
    node.SetStallHandshake(false);
    node.Stop();
    node.Start(port);

    const auto status = client.process->Wait(kPatience);
    ASSERT_TRUE(status == 0 || status == 255) << status.value_or(-1);
    ASSERT_EQ(cloud.service->TunnelIds().size(), 1u);
    const std::string tunnelId = cloud.service->TunnelIds().front();
    for (const auto& entry : fs::directory_iterator(client.dir.path())) {
      EXPECT_EQ(entry.path().filename(), "session.log");
    }
    if (status == 0) {
      EXPECT_EQ(client.process->Stdout(), tunnelId + "\n");
      EXPECT_EQ(client.copies().size(), 1u);
      EXPECT_TRUE(cloud.service->StoppedSessions().empty());
    } else {
      EXPECT_EQ(client.process->Stdout(), "");
      EXPECT_TRUE(client.copies().empty());
      EXPECT_EQ(stopCalls(cloud), (std::vector<std::pair<std::string, std::string>>{{tunnelId, "test-token"}}))
          << client.process->Stderr();
    }
  }
}

// stop asks every copy first, so a willing one ends its session on the
// service, and forces one that does not end (here: a stopped process,
// which cannot take the signal) after its grace of 5 s.
TEST(CleanStop, StopCommandAsksFirstAndForcesAfterTheGrace) {
  ASSERT_TRUE(kCollectsOrphans);
  SessionCloud cloud(1);
  // stop ends every copy of its program file: this test's own file.
  testsupport::TempDir bin;
  fs::copy_file(testsupport::buildPath("src/client/vantrel-connect"), bin / "vantrel-connect");

  StartedClient willing(cloud, {"-s", "test-token"}, {}, bin / "vantrel-connect");
  ASSERT_EQ(willing.process->Wait(kPatience), 0) << willing.process->Stderr();
  ASSERT_EQ(willing.copies().size(), 1u);
  const pid_t copy = willing.copies().front();
  ASSERT_TRUE(willing.logShows("Done launching tunnels!")) << willing.log();
  const std::string willingId = cloud.service->TunnelIds().back();

  StartedClient stuck(cloud, {"-s", "test-token", "-f"}, {}, bin / "vantrel-connect");
  ASSERT_TRUE(stuck.logShows("Done launching tunnels!")) << stuck.log();
  ASSERT_EQ(::kill(stuck.process->pid(), SIGSTOP), 0);

  const auto started = Clock::now();
  testsupport::Program stop({{"vantrel-connect", "stop"}, bin / "vantrel-connect", {}, bin.path()});
  EXPECT_EQ(stop.Wait(kPatience), 0);
  const auto took = Clock::now() - started;
  EXPECT_NE(stop.Stderr().find("Vantrel Connect session terminated!"), std::string::npos) << stop.Stderr();
  EXPECT_GE(took, 5s);
  EXPECT_LT(took, 5s + kPatience / 3);

  EXPECT_EQ(exitStatusWithin(copy, 1s), 0);
  EXPECT_EQ(stuck.process->Wait(1s), -1);
  EXPECT_EQ(cloud.service->StoppedSessions(), std::vector<std::string>{willingId});
}

// The token from the environment: the session starts with it, and neither
// the process the user started nor its background copy shows it in its
// arguments; the copy's environment holds no secret either (the started
// process's own first environment stays as the user gave it). A flag
// given beside it wins.
TEST(SecretsFromTheEnvironment, StartWithoutTheTokenOnTheCommandLine) {
  ASSERT_TRUE(kCollectsOrphans);
  const std::string envToken = "token-from-the-environment-5f1c";
  const std::string flagToken = "token-from-the-flag-93ab";
  struct Case {
    std::string name;
    std::vector<std::string> flags;
    std::string expectedToken;
  };
  const Case cases[] = {
      {"background", {}, envToken},
      {"foreground", {"-f"}, envToken},
      {"flag beats the environment", {"-s", flagToken}, flagToken},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionCloud cloud(1);
    StartedClient client(cloud, c.flags,
                         {{"VANTREL_SECURITY_TOKEN", envToken}, {"VANTREL_OUTGOING_PROXY_PASS", "proxy-secret-77"}});
    const bool background = std::find(c.flags.begin(), c.flags.end(), "-f") == c.flags.end();
    std::vector<pid_t> processes{client.process->pid()};
    ASSERT_TRUE(client.logShows("Done launching tunnels!")) << client.log() << client.process->Stderr();
    if (background) {
      ASSERT_EQ(client.process->Wait(kPatience), 0) << client.process->Stderr();
      ASSERT_EQ(client.copies().size(), 1u);
      processes = client.copies();
    }
    for (pid_t pid : {client.process->pid(), processes.front()}) {
      EXPECT_EQ(commandLineOf(pid).find(envToken), std::string::npos) << commandLineOf(pid);
    }
    if (background) {
      const pid_t copy = processes.front();
      EXPECT_EQ(commandLineOf(copy).find(flagToken), std::string::npos) << commandLineOf(copy);
      EXPECT_EQ(environmentOf(copy).find(envToken), std::string::npos);
      EXPECT_EQ(environmentOf(copy).find("proxy-secret-77"), std::string::npos);
    }
    const auto requests = cloud.service->Requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.front().target, "/client/session/start");
    for (const auto& request : requests) {
      EXPECT_EQ(request.header("X-Offline-Token"), c.expectedToken) << request.target;
    }

    ASSERT_EQ(::kill(processes.front(), SIGTERM), 0);
    const auto status =
        background ? exitStatusWithin(processes.front(), kPatience) : client.process->Wait(kPatience);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(stopCalls(cloud), (std::vector<std::pair<std::string, std::string>>{
                                    {cloud.service->TunnelIds().front(), c.expectedToken}}));
  }
}

}  // namespace
}  // namespace sessiontest
