// The Windows client (vantrel-connect.exe of the Windows build) under wine,
// against a dev cloud in the test process, all on 127.0.0.1: its command
// line beside the Linux build's, a session in the foreground and handed to a
// background copy, the machine's proxy from the registry, SOCKS5 by URL,
// and Negotiate to a proxy with the user's own Kerberos ticket through SSPI.

#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "integration/session_cloud.h"
#include "support/kdc.h"
#include "support/microsocks.h"
#include "support/squid.h"
#include "support/tcp_peers.h"
#include "support/tinyproxy.h"
#include "windows/wine.h"

namespace {

using namespace std::chrono_literals;
using sessiontest::kPatience;
namespace fs = std::filesystem;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The .exe copied under a name of this test's own, so that stop and the
// clean-up end only what this test started.
class WindowsClient : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path built = winetest::windowsProgram("vantrel-connect.exe");
    ASSERT_TRUE(fs::exists(built)) << built << " is missing: build it with scripts/build-windows.sh";
    ASSERT_TRUE(winetest::winePrefixReady()) << "wineboot failed";
    // A proxy setting left in the registry would change how the client reaches the service, so the
    // test begins without one.
    ASSERT_TRUE(winetest::clearInternetSettings());
    image_ = "vantrel-connect-" + std::to_string(std::random_device{}()) + ".exe";
    exe_ = bin_ / image_;
    fs::copy_file(built, exe_);
  }
  void TearDown() override {
    for (pid_t pid : processes()) ::kill(pid, SIGKILL);
    winetest::clearInternetSettings();
  }

  // Runs in work_, so a relative name such as "session.log" on the command line is found
  // afterwards as work_ / "session.log". The caller owns the process: dropping the pointer kills
  // it.
  std::unique_ptr<testsupport::Program> client(std::vector<std::string> args, const std::string& serviceUrl) {
    return winetest::runWindows(exe_, std::move(args), work_.path(), {{"VANTREL_DEV_SERVICE_URL", serviceUrl}});
  }

  // The wine processes running this test's copy of the .exe; none before
  // SetUp named it (an empty name is in every command line).
  std::vector<pid_t> processes() const {
    std::vector<pid_t> pids;
    if (image_.empty()) return pids;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      if (contains(testsupport::readFile(entry.path() / "cmdline"), image_)) pids.push_back(std::stoi(name));
    }
    return pids;
  }

  // Collects the port numbers in the order the log names them: "forwarding remote port 40001 to"
  // yields 40001. A port logged twice is listed twice, so the size checks in the tests also catch
  // repeats.
  static std::vector<int> forwardedPorts(const std::string& log) {
    std::vector<int> ports;
    static const std::regex forwarding("forwarding remote port (\\d+) to");
    for (std::sregex_iterator it(log.begin(), log.end(), forwarding), end; it != end; ++it) {
      ports.push_back(std::stoi((*it)[1]));
    }
    return ports;
  }

  // A foreground start through squid demanding Negotiate, the proxy given
  // by its host name, with the Kerberos settings of the realm and the cache.
  std::unique_ptr<testsupport::Program> startThroughNegotiate(const testsupport::Squid& proxy, const testsupport::Kdc& kdc,
                                                              const sessiontest::SessionCloud& cloud, const fs::path& cache) {
    return winetest::runWindows(
        exe_, {"start", "-c", "localhost", "-s", "test-token", "-f", "--outgoingproxy=http://localhost:" + std::to_string(proxy.port())},
        work_.path(),
        {{"VANTREL_DEV_SERVICE_URL", cloud.serviceUrl()}, {"KRB5_CONFIG", kdc.config()}, {"KRB5CCNAME", "FILE:" + cache.string()}});
  }

  // The .exe lies apart from the working directory, so the files checked in work_ are not mixed
  // with it.
  testsupport::TempDir bin_;
  testsupport::TempDir work_;
  std::string image_;
  fs::path exe_;
};

// Text as the Linux build would print it: the Windows runtime ends lines
// with CR LF, and argument 0 is the path wine started the program by.
std::string asOnLinux(std::string text, const std::string& program) {
  // An empty program means there is no path to replace. The guard is needed because find("")
  // matches at once each time, and the loop would not end.
  if (!program.empty()) {
    for (std::size_t at; (at = text.find(program)) != std::string::npos;) text.replace(at, program.size(), "vantrel-connect");
  }
  // Erases just the CR of each pair: "a\r\nb" becomes "a\nb", while a CR without a line feed after
  // it stays and shows up as a difference.
  for (std::size_t at; (at = text.find("\r\n")) != std::string::npos;) text.erase(at, 1);
  return text;
}

// Log lines of two runs differ in their times.
std::string withoutTimes(std::string text) {
  // "12:34:56.789 " becomes "HH:MM:SS.mmm ". The rest of the line, with its level and number, is
  // still compared.
  static const std::regex time("[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3} ");
  return std::regex_replace(text, time, "HH:MM:SS.mmm ");
}

TEST_F(WindowsClient, CommandLineAnswersAsTheLinuxBuildDoes) {
  const std::vector<std::vector<std::string>> cases = {
      {"help"},
      {"help", "start"},
      {"start", "-c", "acme", "-s", "t", "--nosuch"},
      {"start", "-c", "acme", "-s", "t", "--outgoingproxyip", "127.0.0.1", "--outgoingproxyport", "+45123"},
      {"start", "-c", "acme", "-s", "t", "--bridgeproxyport", "70000"},
      // The settings file is read, and judged, the same way.
      {"start", "--config=settings.toml"},
      {"start", "--config", "ports.toml", "--allow-hosts=", "-s", "t"},
      {},
  };
  testsupport::writeFile(work_.path() / "settings.toml", "cloudurl = \"acme\"\nverbose = \"yes\"\n");
  testsupport::writeFile(work_.path() / "ports.toml", "cloudurl = \"acme\"\nbridgeproxyport = 70000\n");
  for (const auto& args : cases) {
    std::string shown;
    for (const auto& arg : args) shown += arg + " ";
    SCOPED_TRACE(shown);
    std::vector<std::string> linuxArgs{"vantrel-connect"};
    linuxArgs.insert(linuxArgs.end(), args.begin(), args.end());
    testsupport::Program onLinux({linuxArgs, testsupport::buildPath("src/client/vantrel-connect"),
                                  {{"VANTREL_DEV_SERVICE_URL", "http://localhost:9"}}, work_.path()});
    auto onWindows = client(args, "http://localhost:9");
    const auto linuxStatus = onLinux.Wait(kPatience);
    const auto windowsStatus = onWindows->Wait(kPatience);
    ASSERT_TRUE(linuxStatus && windowsStatus);
    EXPECT_EQ(*windowsStatus, *linuxStatus);
    const std::string program = "Z:" + exe_.string();
    std::string windowsPath = program;
    std::replace(windowsPath.begin(), windowsPath.end(), '/', '\\');
    EXPECT_EQ(asOnLinux(onWindows->Stdout(), windowsPath), onLinux.Stdout());
    EXPECT_EQ(withoutTimes(asOnLinux(onWindows->Stderr(), windowsPath)), withoutTimes(onLinux.Stderr()));
  }
}

TEST_F(WindowsClient, VersionNamesTheWindowsBuild) {
  auto onWindows = client({"--version", "-v"}, "http://localhost:9");
  const auto status = onWindows->Wait(kPatience);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
  const std::regex expected(R"(Vantrel Connect 18\.6\.1 \(([0-9a-f]{12}|unknown), ([0-9-]+|unknown), windows-x86_64\)\n)"
                            R"(OpenSSL: [^\n]+\nlibssh: [^\n]+\nlibcurl: [^\n]+\nBoost: [^\n]+\n)");
  EXPECT_TRUE(std::regex_match(asOnLinux(onWindows->Stdout(), ""), expected)) << onWindows->Stdout();
}

TEST_F(WindowsClient, ForegroundSessionCarriesDeviceRequestsThroughEveryNode) {
  sessiontest::SessionCloud cloud(2);
  const std::string payload = testsupport::randomBytes(1 << 20);
  sessiontest::WebServer web(payload);
  testsupport::EchoServer echo;

  auto run = client({"start", "-c", "localhost", "-s", "test-token", "-f"}, cloud.serviceUrl());
  ASSERT_TRUE(testsupport::eventually(
      [&] { return contains(run->Stderr(), "Done launching tunnels! Total up: 2 / 2") || !run->Running(); }, kPatience));
  const std::vector<int> ports = forwardedPorts(run->Stderr());
  ASSERT_EQ(ports.size(), 2u) << run->Stderr();
  // Its own hops by number: "localhost" would try ::1 first on Windows.
  for (int port : ports) {
    EXPECT_TRUE(contains(run->Stderr(), "forwarding remote port " + std::to_string(port) + " to 127.0.0.1:"))
        << run->Stderr();
  }

  for (int port : ports) {
    SCOPED_TRACE(port);
    auto answer = sessiontest::deviceGet(port, web.port(), payload.size());
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->head.starts_with("HTTP/1.1 200")) << answer->head;
    EXPECT_TRUE(answer->body == payload) << answer->body.size() << " bytes";
    const std::string data = testsupport::randomBytes(64 * 1024, static_cast<unsigned>(port));
    EXPECT_EQ(sessiontest::deviceConnectEcho(port, echo.port(), data), data);
  }

  // The log in the Linux build's line format, with the Windows banner.
  const std::string log = asOnLinux(run->Stderr(), "");
  EXPECT_TRUE(contains(log, "doStart ▶ INFO 001 Vantrel Connect Windows Client - v18.6.1\n")) << log;
  static const std::regex line("[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3} [A-Za-z]+ ▶ (DEBUG|INFO|WARNIN|ERROR|CRITIC) [0-9a-f]{3} .*");
  std::size_t start = 0;
  for (std::size_t end; (end = log.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string text = log.substr(start, end - start);
    EXPECT_TRUE(std::regex_match(text, line)) << text;
  }
  EXPECT_EQ(start, log.size()) << "an unfinished last line";
  EXPECT_TRUE(run->Running());
}

// Devices whose connections end, with or without a half-close first: the
// client lets go of every socket of theirs, and a device that half-closes
// after its request still gets the answer and the end of it.
TEST_F(WindowsClient, EndedDeviceConnectionsLeaveNoSocketsBehind) {
  sessiontest::SessionCloud cloud(1);
  const std::string payload = "answer from the user's network\n";
  sessiontest::WebServer web(payload);
  testsupport::EchoServer echo;
  auto run = client({"start", "-c", "localhost", "-s", "test-token", "-f"}, cloud.serviceUrl());
  ASSERT_TRUE(testsupport::eventually(
      [&] { return contains(run->Stderr(), "Done launching tunnels! Total up: 1 / 1") || !run->Running(); }, kPatience));
  const std::vector<int> ports = forwardedPorts(run->Stderr());
  ASSERT_EQ(ports.size(), 1u) << run->Stderr();
  const int port = ports[0];
  const auto descriptors = [&] {
    std::size_t count = 0;
    for (pid_t pid : processes()) {
      std::error_code error;
      for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error);
           !error && it != fs::directory_iterator(); it.increment(error)) {
        ++count;
      }
    }
    return count;
  };
  ASSERT_EQ(sessiontest::deviceConnectEcho(port, echo.port(), "warm up"), "warm up");
  std::this_thread::sleep_for(1s);
  const std::size_t before = descriptors();

  const std::string host = "127.0.0.1:" + std::to_string(web.port());
  const std::string get = "GET http://" + host + "/payload HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
  for (int i = 0; i < 60; ++i) {
    SCOPED_TRACE(i);
    const std::string data = testsupport::randomBytes(4096, static_cast<unsigned>(i));
    ASSERT_EQ(sessiontest::deviceConnectEcho(port, echo.port(), data), data);
    const int device = testsupport::dialLoopback(static_cast<std::uint16_t>(port));
    ASSERT_GE(device, 0);
    testsupport::sendAll(device, get);
    ::shutdown(device, SHUT_WR);
    const std::string answer = testsupport::receiveUpTo(device, 4096, 2s);
    const bool ended = testsupport::closedByPeer(device, 10s);
    ::close(device);
    ASSERT_TRUE(answer.ends_with("\r\n\r\n" + payload)) << answer;
    ASSERT_TRUE(ended) << "the answer's end did not come";
  }
  // 120 connections ended; a few descriptors may still be on their way out.
  EXPECT_TRUE(testsupport::eventually([&] { return descriptors() <= before + 10; }, kPatience))
      << before << " descriptors before, " << descriptors() << " after";
  EXPECT_TRUE(run->Running());
}

TEST_F(WindowsClient, BackgroundCopyServesTheSessionUntilStop) {
  sessiontest::SessionCloud cloud(1);
  const std::string payload = "answer from the user's network\n";
  sessiontest::WebServer web(payload);

  auto foreground = client({"start", "-c", "localhost", "-s", "test-token", "--logfile", "session.log"},
                           cloud.serviceUrl());
  ASSERT_EQ(foreground->Wait(60s), 0) << foreground->Stderr() << testsupport::readFile(work_ / "session.log");
  ASSERT_FALSE(cloud.service->TunnelIds().empty());
  // Scripts read the id with $(...) or split on LF: no CR before the LF.
  EXPECT_EQ(foreground->Stdout(), cloud.service->TunnelIds().back() + "\n");
  EXPECT_FALSE(fs::exists(work_ / ".backgroundInfo"));
  ASSERT_EQ(processes().size(), 1u) << "the copy runs on alone";

  // The copy's verdict came from its success flag: its tunnel is up.
  const std::vector<int> ports = forwardedPorts(testsupport::readFile(work_ / "session.log"));
  ASSERT_EQ(ports.size(), 1u) << testsupport::readFile(work_ / "session.log");
  auto answer = sessiontest::deviceGet(ports[0], web.port(), payload.size());
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, payload);

  // Asked through its stop event, the copy ends its session on the service.
  auto stop = client({"stop"}, cloud.serviceUrl());
  EXPECT_EQ(stop->Wait(kPatience), 0) << stop->Stderr();
  EXPECT_TRUE(contains(stop->Stderr(), "Vantrel Connect session terminated!")) << stop->Stderr();
  EXPECT_TRUE(testsupport::eventually([&] { return processes().empty(); }, kPatience));
  EXPECT_EQ(cloud.service->StoppedSessions(), cloud.service->TunnelIds());
  EXPECT_TRUE(contains(testsupport::readFile(work_ / "session.log"),
                       "Stopping on stop request: session ended on the service"))
      << testsupport::readFile(work_ / "session.log");
}

// stop ends this user's copies of its own program file whatever name started
// it (here a hard link of another name), and leaves another install's file
// of the same name running.
TEST_F(WindowsClient, StopEndsCopiesOfItsOwnProgramFileOnly) {
  sessiontest::SessionCloud cloud(1);
  testsupport::TempDir otherInstall;
  const fs::path other = otherInstall / image_;
  fs::copy_file(exe_, other);
  const fs::path link = bin_ / ("link-" + image_);
  fs::create_hard_link(exe_, link);

  auto started = [&](const fs::path& program) {
    auto run = winetest::runWindows(program, {"start", "-c", "localhost", "-s", "test-token", "-f"}, work_.path(),
                                    {{"VANTREL_DEV_SERVICE_URL", cloud.serviceUrl()}});
    EXPECT_TRUE(testsupport::eventually(
        [&] { return contains(run->Stderr(), "Done launching tunnels! Total up: 1 / 1") || !run->Running(); },
        kPatience))
        << run->Stderr();
    return run;
  };
  auto ours = started(exe_);
  auto theirs = started(other);
  ASSERT_EQ(cloud.service->TunnelIds().size(), 2u);

  auto stop = winetest::runWindows(link, {"stop"}, work_.path(), {{"VANTREL_DEV_SERVICE_URL", cloud.serviceUrl()}});
  EXPECT_EQ(stop->Wait(kPatience), 0) << stop->Stderr();
  EXPECT_TRUE(contains(stop->Stderr(), "Vantrel Connect session terminated!")) << stop->Stderr();
  EXPECT_EQ(ours->Wait(kPatience), 0) << ours->Stderr();
  EXPECT_TRUE(contains(ours->Stderr(), "Stopping on stop request: session ended on the service")) << ours->Stderr();
  EXPECT_EQ(cloud.service->StoppedSessions(), std::vector<std::string>{cloud.service->TunnelIds()[0]});
  EXPECT_TRUE(theirs->Running()) << theirs->Stderr();
  theirs->Kill();
}

// A log path in Cyrillic or CJK letters is written where it names, by the
// start and by its background copy, which must get the same name on its
// command line. (The locale makes wine hand the test's UTF-8 arguments over
// as the letters they are.)
TEST_F(WindowsClient, LogPathsInAnyScriptAreWritten) {
  sessiontest::SessionCloud cloud(1);
  for (const std::string name : {"журнал.log", "日志.log"}) {
    SCOPED_TRACE(name);
    auto start = winetest::runWindows(exe_, {"start", "-c", "localhost", "-s", "test-token", "--logfile", name},
                                      work_.path(), {{"VANTREL_DEV_SERVICE_URL", cloud.serviceUrl()}, {"LC_ALL", "C.UTF-8"}});
    ASSERT_EQ(start->Wait(60s), 0) << start->Stderr();
    const std::string log = testsupport::readFile(work_ / name);
    EXPECT_EQ(forwardedPorts(log).size(), 1u) << log;
    auto stop = client({"stop"}, cloud.serviceUrl());
    EXPECT_EQ(stop->Wait(kPatience), 0) << stop->Stderr();
    EXPECT_TRUE(testsupport::eventually([&] { return processes().empty(); }, kPatience));
  }
}

// A copy that cannot give its verdict within the start's wait (its node
// accepts TCP but never answers TLS) is stopped by the start, which fails
// with nothing left running and the session ended.
TEST_F(WindowsClient, AStartThatGivesUpEndsItsCopyAndTheSession) {
  sessiontest::SessionCloud cloud(1);
  cloud.nodes[0]->SetStallHandshake(true);
  auto foreground = client({"start", "-c", "localhost", "-s", "test-token", "--logfile", "session.log"},
                           cloud.serviceUrl());
  EXPECT_EQ(foreground->Wait(60s), 255) << foreground->Stderr();
  EXPECT_EQ(foreground->Stdout(), "");
  EXPECT_TRUE(contains(foreground->Stderr(), "no verdict from the background copy in time: the copy was stopped"))
      << foreground->Stderr();
  EXPECT_TRUE(processes().empty());
  ASSERT_EQ(cloud.service->TunnelIds().size(), 1u);
  EXPECT_EQ(cloud.service->StoppedSessions(), cloud.service->TunnelIds());
  for (const auto& entry : fs::directory_iterator(work_.path())) {
    EXPECT_EQ(entry.path().filename(), "session.log");
  }
}

// A copy that ends at once (it parses no flag after "--", so its hidden
// flags end it) is seen ending by the waiting start through its process
// handle, not after the 6 s wait for a verdict.
TEST_F(WindowsClient, AStartSeesItsCopyEndAtOnce) {
  sessiontest::SessionCloud cloud(1);
  const auto started = std::chrono::steady_clock::now();
  auto foreground = client({"start", "-c", "localhost", "-s", "test-token", "--logfile", "session.log", "--"},
                           cloud.serviceUrl());
  EXPECT_EQ(foreground->Wait(60s), 255) << foreground->Stderr();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 6s) << "the start waited out its verdict time";
  EXPECT_TRUE(contains(foreground->Stderr(), "the background copy ended with exit status 1 without writing to the "
                                             "log file session.log"))
      << foreground->Stderr();
  EXPECT_EQ(foreground->Stdout(), "");
}

// JSON log lines with the zone the Windows runtime gives, and a pid file
// written over an older one and removed when the copy stops.
TEST_F(WindowsClient, JsonLogAndPidFileOfTheBackgroundCopy) {
  sessiontest::SessionCloud cloud(1);
  testsupport::writeFile(work_ / "client.pid", "1\n");
  auto foreground = client({"start", "-c", "localhost", "-s", "test-token", "--log-format=json", "--logfile",
                       "session.log", "--pidfile=client.pid"},
                      cloud.serviceUrl());
  ASSERT_EQ(foreground->Wait(60s), 0) << foreground->Stderr() << testsupport::readFile(work_ / "session.log");
  ASSERT_EQ(processes().size(), 1u);
  const std::string pid = testsupport::readFile(work_ / "client.pid");
  EXPECT_TRUE(std::regex_match(pid, std::regex("[1-9][0-9]*\n"))) << pid;
  EXPECT_NE(pid, "1\n");

  const std::string log = asOnLinux(testsupport::readFile(work_ / "session.log"), "");
  static const std::regex record(R"(\{"time":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d","level":"[a-z]+",)"
                                 R"("module":"KelvoLogger","function":"\w+","seq":\d+,"msg":".*\})");
  std::size_t start = 0;
  for (std::size_t end; (end = log.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string line = log.substr(start, end - start);
    EXPECT_TRUE(std::regex_match(line, record)) << line;
  }
  EXPECT_EQ(start, log.size()) << "an unfinished last line";
  EXPECT_EQ(forwardedPorts(log).size(), 1u) << log;

  auto stop = client({"stop"}, cloud.serviceUrl());
  EXPECT_EQ(stop->Wait(kPatience), 0) << stop->Stderr();
  EXPECT_TRUE(testsupport::eventually([&] { return processes().empty(); }, kPatience));
  EXPECT_FALSE(fs::exists(work_ / "client.pid"));
}

// A device's name is no pid file: "NUL" with any extension is the device,
// which the hand-off's check must see before the copy takes the session.
TEST_F(WindowsClient, APidFileNamingADeviceIsRefusedBeforeASession) {
  sessiontest::SessionCloud cloud(1);
  for (const std::string name : {"NUL", "nul.pid", "COM1"}) {
    SCOPED_TRACE(name);
    auto run = client({"start", "-c", "localhost", "-s", "test-token", "--pidfile=" + name}, cloud.serviceUrl());
    EXPECT_EQ(run->Wait(60s), 1) << run->Stderr();
    EXPECT_TRUE(contains(run->Stderr(), "CRITIC 001 Can't write pid file " + name + ": is not a plain file"))
        << run->Stderr();
  }
  EXPECT_TRUE(cloud.service->TunnelIds().empty());
  EXPECT_TRUE(processes().empty());
}

// The Internet settings' forms as Windows reads them, and its bypass list.
// The service is "localhost" and the nodes are 127.0.0.1, so a list can
// send one of them around the proxy and not the other.
TEST_F(WindowsClient, RegistryProxyCarriesTheServiceCallsAndTheNodeTunnels) {
  sessiontest::SessionCloud cloud(1);
  testsupport::Tinyproxy proxy("vantrel", "Pr0xy-Secret");
  ASSERT_TRUE(proxy.ready());
  const std::string proxyAddress = "127.0.0.1:" + std::to_string(proxy.port());
  // The PAC script names the same proxy, served on this machine.
  sessiontest::WebServer pac("function FindProxyForURL(url, host) { return \"PROXY " + proxyAddress + "\"; }");
  // A "socks=" entry is spoken to as SOCKS5, with the same credentials.
  testsupport::Microsocks socks("vantrel", "Pr0xy-Secret");
  ASSERT_TRUE(socks.ready());

  using Settings = std::vector<std::vector<std::string>>;
  const auto fixed = [](const std::string& server, const std::string& bypass = "") {
    Settings settings{{"/v", "ProxyEnable", "/t", "REG_DWORD", "/d", "1"}, {"/v", "ProxyServer", "/d", server}};
    if (!bypass.empty()) settings.push_back({"/v", "ProxyOverride", "/d", bypass});
    return settings;
  };
  struct Case {
    std::string name;
    Settings settings;
    bool serviceProxied;
    bool nodesProxied;
    std::string logged;
    bool socksProxied = false;
  };
  const Case cases[] = {
      {"host:port", fixed(proxyAddress), true, true, "[Proxy is set on machine]"},
      {"AutoConfigURL",
       {{"/v", "AutoConfigURL", "/d", "http://127.0.0.1:" + std::to_string(pac.port()) + "/payload"}},
       true, true, "[Proxy is set on machine]"},
      {"URL", fixed("http://" + proxyAddress + "/"), true, true, "[Proxy is set on machine]"},
      {"trailing ;", fixed(proxyAddress + ";"), true, true, "[Proxy is set on machine]"},
      {"per protocol, blank after ;", fixed("ftp=127.0.0.1:1; https=" + proxyAddress + "; socks=127.0.0.1:1"), true,
       true, "[Proxy is set on machine]"},
      {"SOCKS only", fixed("socks=127.0.0.1:" + std::to_string(socks.port())), false, false,
       "[Proxy is set on machine]", true},
      {"<local> bypasses the service", fixed(proxyAddress, "<local>"), false, false, "[Proxy is not set on machine]"},
      {"127.* bypasses the nodes", fixed(proxyAddress, "*.corp.example; 127.*"), true, false,
       "[Proxy is set on machine]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(winetest::clearInternetSettings());
    for (auto setting : c.settings) {
      setting.insert(setting.begin(), {"add", winetest::kInternetSettings});
      setting.push_back("/f");
      ASSERT_TRUE(winetest::reg(setting));
    }
    const auto before = proxy.log().size();
    const auto socksBefore = socks.log().size();
    auto run = client({"start", "-c", "localhost", "-s", "test-token", "-f", "-v", "--outgoingproxyuser", "vantrel",
                       "--outgoingproxypass", "Pr0xy-Secret"},
                      cloud.serviceUrl());
    ASSERT_TRUE(testsupport::eventually(
        [&] { return contains(run->Stderr(), "Done launching tunnels! Total up: 1 / 1") || !run->Running(); },
        kPatience))
        << run->Stderr();
    EXPECT_TRUE(contains(run->Stderr(), "Done launching tunnels! Total up: 1 / 1")) << run->Stderr();
    EXPECT_TRUE(contains(run->Stderr(), c.logged)) << run->Stderr();
    const std::string proxied = proxy.log().substr(before);
    EXPECT_EQ(contains(proxied, "/client/session/start"), c.serviceProxied) << proxied;
    // Neither the node's probe nor its tunnel passes the proxy when bypassed.
    EXPECT_EQ(contains(proxied, cloud.nodeAddress(0)), c.nodesProxied) << proxied;
    EXPECT_EQ(contains(proxied, "CONNECT " + cloud.nodeAddress(0)), c.nodesProxied) << proxied;
    const std::string viaSocks = socks.log().substr(socksBefore);
    EXPECT_EQ(contains(viaSocks, "connected to " + cloud.nodeAddress(0)), c.socksProxied) << viaSocks;
    run->Kill();
    ASSERT_TRUE(testsupport::eventually([&] { return processes().empty(); }, kPatience));
  }
}

}  // namespace

namespace {

// A script whose function returns no text (a forgotten return, null, a
// number) means no proxy; the Windows evaluator must not crash on it, and
// stop, which detects the proxy first, still ends the copies.
TEST_F(WindowsClient, PacAnswersThatAreNoTextMeanNoProxy) {
  // The empty body gives a function that returns nothing, the other two return null and a number.
  for (const std::string body : {"", "return null;", "return 42;"}) {
    SCOPED_TRACE(body);
    sessiontest::WebServer pac("function FindProxyForURL(url, host) { " + body + " }");
    ASSERT_TRUE(winetest::clearInternetSettings());
    ASSERT_TRUE(winetest::reg({"add", winetest::kInternetSettings, "/v", "AutoConfigURL", "/d",
                               "http://127.0.0.1:" + std::to_string(pac.port()) + "/payload", "/f"}));
    // No session was started in this test, so stop has to report success with nothing of this
    // test's to end.
    auto stop = client({"stop"}, "http://localhost:9");
    EXPECT_EQ(stop->Wait(kPatience), 0) << stop->Stderr();
    EXPECT_TRUE(contains(stop->Stderr(), "Vantrel Connect session terminated!")) << stop->Stderr();
  }
}

// Negotiate through SSPI with no credentials given: wine's Kerberos package
// takes the ticket of the Unix side's cache, as Windows takes the logged-on
// user's.
TEST_F(WindowsClient, NegotiateAnswersTheProxyWithTheUsersTicket) {
  testsupport::Kdc kdc;
  ASSERT_TRUE(kdc.ready()) << kdc.log();
  const fs::path cache = work_.path() / "ticket";
  ASSERT_TRUE(kdc.kinit(cache)) << kdc.log();
  testsupport::Squid proxy(testsupport::Squid::Scheme::Negotiate, "", "", &kdc);
  ASSERT_TRUE(proxy.ready()) << proxy.cacheLog();
  sessiontest::SessionCloud cloud(1);

  auto run = startThroughNegotiate(proxy, kdc, cloud, cache);
  ASSERT_TRUE(testsupport::eventually(
      [&] { return contains(run->Stderr(), "Done launching tunnels! Total up: 1 / 1") || !run->Running(); }, kPatience))
      << run->Stderr();
  ASSERT_TRUE(contains(run->Stderr(), "Done launching tunnels! Total up: 1 / 1")) << run->Stderr();
  const std::regex asUser("POST " + cloud.serviceUrl() + "/client/session/start " + kdc.principal() + " ");
  EXPECT_TRUE(testsupport::eventually([&] { return std::regex_search(proxy.accessLog(), asUser); }, 10s))
      << proxy.accessLog();
  // squid logs the node tunnel as it ends.
  for (pid_t pid : processes()) ::kill(pid, SIGKILL);
  const std::regex tunnelAsUser("CONNECT " + cloud.nodeAddress(0) + " " + kdc.principal() + " ");
  EXPECT_TRUE(testsupport::eventually([&] { return std::regex_search(proxy.accessLog(), tunnelAsUser); }, 10s))
      << proxy.accessLog();
}

TEST_F(WindowsClient, WithoutATicketNegotiateEndsTheStartNamingTheProxysService) {
  testsupport::Kdc kdc;
  ASSERT_TRUE(kdc.ready()) << kdc.log();
  testsupport::Squid proxy(testsupport::Squid::Scheme::Negotiate, "", "", &kdc);
  ASSERT_TRUE(proxy.ready()) << proxy.cacheLog();
  sessiontest::SessionCloud cloud(1);
  auto run = startThroughNegotiate(proxy, kdc, cloud, work_.path() / "empty");
  ASSERT_EQ(run->Wait(kPatience), 1) << run->Stderr();
  // wine's SSPI says nothing of why; GSS-API's reason follows on Linux.
  EXPECT_TRUE(contains(run->Stderr(), "CRITIC 001 Can't start Vantrel Connection session Post \"" + cloud.serviceUrl() +
                                          "/client/session/start\": the outgoing proxy requires credentials (407 Proxy "
                                          "Authentication Required): it offered Negotiate; no Kerberos ticket for "
                                          "HTTP/localhost"))
      << run->Stderr();
}

// SOCKS5 with a user and password, given by --outgoingproxy: the service
// calls and the node tunnel go through it, names resolved by the proxy.
TEST_F(WindowsClient, Socks5ProxyByUrlCarriesTheServiceCallsAndTheNodeTunnels) {
  ASSERT_TRUE(winetest::clearInternetSettings());
  sessiontest::SessionCloud cloud(1);
  testsupport::Microsocks proxy("CORP\\vantrel", "p%00:ss@w%rd");
  ASSERT_TRUE(proxy.ready());
  auto run = client({"start", "-c", "localhost", "-s", "test-token", "-f", "-v",
                     "--outgoingproxy=socks5h://CORP%5Cvantrel:p%2500%3Ass%40w%25rd@127.0.0.1:" + std::to_string(proxy.port())},
                    cloud.serviceUrl());
  ASSERT_TRUE(testsupport::eventually(
      [&] { return contains(run->Stderr(), "Done launching tunnels! Total up: 1 / 1") || !run->Running(); }, kPatience))
      << run->Stderr();
  const std::string service = cloud.serviceUrl();
  EXPECT_TRUE(contains(proxy.log(), "connected to localhost:" + service.substr(service.rfind(':') + 1))) << proxy.log();
  EXPECT_TRUE(contains(proxy.log(), "connected to " + cloud.nodeAddress(0))) << proxy.log();
  EXPECT_FALSE(contains(run->Stderr(), "p%00:ss@w%rd")) << run->Stderr();
  run->Kill();
}

}  // namespace
