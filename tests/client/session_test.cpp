// The start and stop commands of the real binary against the dev cloud and
// a tinyproxy, all on 127.0.0.1.

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/devcloud_process.h"
#include "support/program.h"
#include "support/tinyproxy.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The client with the dev cloud as its service, no proxy from the
// environment and a desktop without proxy settings.
class ClientSession : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(cloud_.ready());
    // The script answers 'none' when its third argument is mode and prints nothing for other
    // queries. The closing exit 0 matters: without it, a query for another key would end with the
    // failed test's status 1.
    testsupport::writeFile(bin_ / "gsettings", "#!/bin/sh\n[ \"$3\" = mode ] && echo \"'none'\"\nexit 0\n");
    fs::permissions(bin_ / "gsettings", fs::perms::owner_all);
    binary_ = testsupport::buildPath("src/client/vantrel-connect");
  }

  // Starts the current binary_ in work_. bin_ comes first on PATH, so the gsettings script is
  // found before a real one; the service address is serviceUrl_ when a test has set it, otherwise
  // that of the fixture's own cloud. The proxy variables are passed as nullopt, except that a test
  // can fill http_proxy.
  std::unique_ptr<testsupport::Program> client(std::vector<std::string> args, const std::string& httpProxy = "") {
    args.insert(args.begin(), binary_.string());
    const char* path = std::getenv("PATH");
    return std::make_unique<testsupport::Program>(testsupport::Program::Options{
        args, binary_,
        {{"VANTREL_DEV_SERVICE_URL", serviceUrl_.empty() ? cloud_.url() : serviceUrl_},
         {"PATH", bin_.path().string() + ":" + (path ? path : "/usr/bin:/bin")},
         {"http_proxy", httpProxy.empty() ? std::nullopt : std::optional<std::string>(httpProxy)},
         {"https_proxy", std::nullopt}, {"HTTP_PROXY", std::nullopt},
         {"HTTPS_PROXY", std::nullopt}, {"no_proxy", std::nullopt}, {"NO_PROXY", std::nullopt}},
        work_.path()});
  }

  // Matches by prefix, so a target that goes on after the given path, as the pings do, is found
  // too. The result is a copy in the order the cloud lists its requests; to see later ones, call
  // again.
  std::vector<devcloud::RecordedRequest> requestsTo(const std::string& prefix) const {
    std::vector<devcloud::RecordedRequest> found;
    for (auto& request : cloud_.requests()) {
      if (request.target.starts_with(prefix)) found.push_back(request);
    }
    return found;
  }

  testsupport::DevCloud cloud_;
  std::string serviceUrl_;  // empty: cloud_'s
  testsupport::TempDir bin_;
  testsupport::TempDir work_;
  fs::path binary_;
};

TEST_F(ClientSession, ForegroundStartLogsTheBannerAndSendsTheUsersHeaders) {
  auto run = client({"start", "-c", "mycloud", "-s", "TOKEN-4711-SECRET", "-f", "-v"});
  // The url line is the signal that the start got through. The checks below do not wait again, so
  // they rely on the start request being recorded before this line is logged.
  ASSERT_TRUE(testsupport::eventually([&] { return contains(run->Stderr(), "Using service url: "); }, 20s))
      << run->Stderr();
  const std::string log = run->Stderr();
  // The three digits are a running record number: the verbose proxy record comes first as 001 and
  // the banner second as 002, although they are checked in the other order here.
  EXPECT_TRUE(contains(log, "doStart ▶ INFO 002 Vantrel Connect Linux Client - v18.6.1\n")) << log;
  EXPECT_TRUE(contains(log, "Using service url: " + cloud_.url() + "\n")) << log;
  EXPECT_TRUE(contains(log, "logVerbose ▶ DEBUG 001 [Proxy is not set on machine]\n")) << log;
  EXPECT_FALSE(contains(log, "TOKEN-4711-SECRET"));
  EXPECT_TRUE(run->Running());

  auto starts = requestsTo("/client/session/start");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].header("X-Offline-Token"), "TOKEN-4711-SECRET");
  EXPECT_EQ(starts[0].header("X-Cloud-Url"), "mycloud");
  EXPECT_TRUE(run->Stdout().empty());
}

TEST_F(ClientSession, PingsEveryTwentySecondsThroughTheUsersProxy) {
  testsupport::Tinyproxy proxy("vantrel", "Pr0xy-Secret");
  ASSERT_TRUE(proxy.ready());
  auto run = client({"start", "-c", "mycloud", "-s", "TOKEN-4711-SECRET", "-f", "-v", "--outgoingproxyip", "127.0.0.1",
                     "--outgoingproxyport", std::to_string(proxy.port()), "--outgoingproxyuser", "vantrel",
                     "--outgoingproxypass", "Pr0xy-Secret"});
  // The limit of 30 seconds leaves about ten for the start, before a ping that is due after
  // twenty.
  ASSERT_TRUE(testsupport::eventually([&] { return contains(run->Stderr(), "Ping!"); }, 30s)) << run->Stderr();
  const std::string log = run->Stderr();
  for (const char* line : {"[Proxy is not set on machine]",
                           "[But user manually supplied proxy details, so we're going to set it now]",
                           "[Setting proxy username and password]", "keepAlive ▶ DEBUG"}) {
    EXPECT_TRUE(contains(log, line)) << line << "\n" << log;
  }
  EXPECT_FALSE(contains(log, "Pr0xy-Secret"));
  EXPECT_FALSE(contains(log, "TOKEN-4711-SECRET"));

  const std::string proxied = proxy.log();
  EXPECT_TRUE(contains(proxied, "/client/session/start")) << proxied;
  EXPECT_TRUE(contains(proxied, "/client/session/ping/")) << proxied;
  EXPECT_FALSE(requestsTo("/client/session/ping/").empty());
}

TEST_F(ClientSession, MachineProxyIsCompletedByTheUsersFlags) {
  testsupport::Tinyproxy proxy("vantrel", "Pr0xy-Secret");
  ASSERT_TRUE(proxy.ready());
  const std::string port = std::to_string(proxy.port());
  struct Case {
    std::string machineProxy;
    std::vector<std::string> flags;
    std::vector<std::string> lines;
  };
  // Port 1 in the second case is not this test's proxy, so that start can appear in the proxy's
  // log only if the flags' address replaced the machine's. The texts are looked for one by one, so
  // their order in the log is not checked.
  const Case cases[] = {
      // The machine names the proxy; the flags add the credentials.
      {"http://127.0.0.1:" + port,
       {"--outgoingproxyuser", "vantrel", "--outgoingproxypass", "Pr0xy-Secret"},
       {"[Proxy settings are: 127.0.0.1:" + port + "]", "[Proxy is set on machine]",
        "[Setting proxy username and password]", "[Proxy does not require authentication]"}},
      // The flags replace the machine's address.
      {"http://127.0.0.1:1",
       {"--outgoingproxyip", "127.0.0.1", "--outgoingproxyport", port, "--outgoingproxyuser", "vantrel",
        "--outgoingproxypass", "Pr0xy-Secret"},
       {"[Proxy settings are: 127.0.0.1:1]", "[Overriding proxy details - user supplied IP/port]",
        "[Proxy does not require authentication]"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"start", "-c", "mycloud", "-s", "TOKEN", "-f", "-v"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    auto run = client(args, c.machineProxy);
    ASSERT_TRUE(testsupport::eventually([&] { return contains(run->Stderr(), "Using service url: "); }, 20s))
        << run->Stderr();
    for (const auto& line : c.lines) EXPECT_TRUE(contains(run->Stderr(), line)) << line << "\n" << run->Stderr();
    EXPECT_FALSE(contains(run->Stderr(), "Pr0xy-Secret"));
  }
  // Both sessions were started through the proxy; the authentication test
  // asked it for a tunnel, which it refused without credentials.
  const std::string proxied = proxy.log();
  EXPECT_TRUE(contains(proxied, "CONNECT localhost:443")) << proxied;
  EXPECT_EQ(requestsTo("/client/session/start").size(), 2u);
  // Counts mentions of the start path in the proxy's log, moving on by one character from each
  // hit. A log may name one request more than once, so the bound below is a minimum; the exact
  // count of two is checked on the cloud's side.
  std::size_t through = 0;
  for (auto at = proxied.find("/client/session/start"); at != std::string::npos;
       at = proxied.find("/client/session/start", at + 1)) {
    ++through;
  }
  EXPECT_GE(through, 2u) << proxied;
}

TEST_F(ClientSession, RefusedStartsEndWithTheReason) {
  struct Case {
    std::string behaviour;
    std::string message;
  };
  const Case cases[] = {
      {"start=refuse", "StartSession ▶ CRITIC 00[0-9a-f] Can't start Vantrel Connection session: The development cloud refuses this session\n"},
      {"start=refuse-html", "StartSession ▶ CRITIC 00[0-9a-f] Can't start Vantrel Connection session: the answer is no service message \\(HTTP 502 Bad Gateway\\): "},
      {"start=redirect", "StartSession ▶ CRITIC 00[0-9a-f] Can't start Vantrel Connection session Post \"http://localhost:[0-9]+/client/session/start\": redirect"},
      {"start=no-tunnels", "doStart ▶ CRITIC 00[0-9a-f] Can't start Vantrel Connect session - No tunnels in cloud"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(cloud_.behave(c.behaviour));
    auto run = client({"start", "-c", "mycloud", "-s", "TOKEN"});
    EXPECT_EQ(run->Wait(20s), 1) << c.behaviour;
    EXPECT_TRUE(std::regex_search(run->Stderr(), std::regex(c.message))) << c.behaviour << "\n" << run->Stderr();
    EXPECT_TRUE(run->Stdout().empty());
  }
  EXPECT_TRUE(requestsTo("/client/session/moved").empty()) << "the redirect was followed";
}

TEST_F(ClientSession, ProbesStopAtAnUnreachableServiceOrNode) {
  // The service answers any GET (404 counts as reachable); the issued node
  // address does not answer plain HTTP.
  auto run = client({"start", "-c", "mycloud", "-s", "TOKEN", "--no-skiptests"});
  EXPECT_EQ(run->Wait(40s), 1);
  EXPECT_TRUE(contains(run->Stderr(), "Connectivity test failed to Vantrel node server 127.0.0.1:")) << run->Stderr();

  const std::string deadService = "http://localhost:" + std::to_string(testsupport::freePort());
  auto binary = binary_.string();
  // Built directly rather than with client(), so that the dead address takes the place of the
  // cloud's. bin_ still leads PATH, which keeps the gsettings script in use.
  testsupport::Program unreachable(testsupport::Program::Options{
      {binary, "start", "-c", "mycloud", "-s", "TOKEN", "--no-skiptests"}, binary_,
      {{"VANTREL_DEV_SERVICE_URL", deadService}, {"PATH", bin_.path().string() + ":/usr/bin:/bin"},
       {"http_proxy", std::nullopt}, {"https_proxy", std::nullopt}},
      work_.path()});
  EXPECT_EQ(unreachable.Wait(40s), 1);
  EXPECT_TRUE(contains(unreachable.Stderr(), "Can't reach Vantrel Connect service at " + deadService + "\n"))
      << unreachable.Stderr();
}

// A PAC script of the desktop that fails ends start-up, before anything
// reaches the service, with a dated line on standard error and status 1.
TEST_F(ClientSession, FailingPacScriptEndsTheStartWithADatedLine) {
  testsupport::TempDir scripts;
  testsupport::writeFile(scripts / "empty.pac", "var nothing = 1;");
  testsupport::writeFile(scripts / "throws.pac",
                         "function FindProxyForURL(u, h) { throw 'one\\nFailed to parse PAC'; }");
  const std::pair<std::string, std::string> cases[] = {
      {"gone.pac", "Failed to parse PAC \\([^\n]*gone.pac[^\n]*\\)"},
      {"empty.pac", "Failed to find proxy entry \\([^\n]*\\)"},
      // The script's text cannot start a line of its own.
      {"throws.pac", "Failed to find proxy entry \\([^\n]*one\\\\nFailed to parse PAC[^\n]*\\)"},
  };
  for (const auto& [script, line] : cases) {
    testsupport::writeFile(bin_ / "gsettings", "#!/bin/sh\ncase \"$3\" in\n  mode) echo \"'auto'\" ;;\n"
                                               "  autoconfig-url) echo \"'file://" + (scripts / script).string() +
                                               "'\" ;;\nesac\nexit 0\n");
    auto run = client({"start", "-c", "mycloud", "-s", "TOKEN", "-f"});
    EXPECT_EQ(run->Wait(20s), 1) << script;
    EXPECT_TRUE(std::regex_match(
        run->Stderr(), std::regex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} " + line + "\n")))
        << script << "\n" << run->Stderr();
  }
  EXPECT_TRUE(requestsTo("/client/session/start").empty());
}

// Processes of the current user running exactly this executable.
std::vector<pid_t> processesOf(const fs::path& executable) {
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::error_code error;
    // An entry without a readable exe link, such as a plain file of /proc, another user's process
    // or one that has just ended, sets error instead of throwing. The entry self does have a link,
    // but it leads to this test program, so std::stoi sees only numeric names as long as the
    // client's path is asked for.
    auto target = fs::read_symlink(entry.path() / "exe", error);
    if (!error && target == executable) found.push_back(std::stoi(entry.path().filename().string()));
  }
  return found;
}

std::vector<std::string> commandLineOf(pid_t pid) {
  std::string all = testsupport::readFile("/proc/" + std::to_string(pid) + "/cmdline");
  std::vector<std::string> arguments;
  // For the five bytes a NUL bc NUL, start 0 and end 1 give a, start 2 and end 4 give bc, and
  // start 5 equals the size and ends the loop. An empty text, as for a process that has ended but
  // is not yet waited for, gives an empty list.
  for (std::size_t start = 0; start < all.size();) {
    auto end = all.find('\0', start);
    arguments.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return arguments;
}

// Processes whose working folder is `folder`.
std::vector<pid_t> copiesIn(const fs::path& folder) {
  std::vector<pid_t> found;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    // Names made of digits are processes. Without this test, self, whose cwd link is readable,
    // could reach std::stoi and make it throw.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ignored;
    // On failure read_symlink returns an empty path, which does not equal the folder, so the error
    // needs no check of its own.
    if (fs::read_symlink(entry.path() / "cwd", ignored) == folder) found.push_back(std::stoi(name));
  }
  return found;
}

TEST_F(ClientSession, HandOffRunsTheCopyUntilStopEndsIt) {
  // A copy of the binary under a name of its own, so stop ends only what
  // this test started.
  const fs::path binary = work_ / ("vantrel-connect-" + std::to_string(std::random_device{}()));
  fs::copy_file(binary_, binary);
  binary_ = binary;
  struct Reaper {
    fs::path executable;
    ~Reaper() {
      for (pid_t pid : processesOf(executable)) kill(pid, SIGKILL);
    }
  } reaper{binary};

  auto idle = client({"stop"});
  EXPECT_EQ(idle->Wait(20s), 0);
  EXPECT_TRUE(contains(idle->Stderr(), "Vantrel Connect session terminated!")) << idle->Stderr();

  const fs::path log = work_ / "client.log";
  auto foreground = client({"start", "-c", "mycloud", "-s", "TOKEN-4711-SECRET", "--logfile", log.string()});
  std::vector<pid_t> copies;
  ASSERT_TRUE(testsupport::eventually(
      [&] {
        // Only the copy has the hand-off flag (forks of the foreground for
        // helper programs run this executable for a moment too).
        copies = processesOf(binary);
        std::erase_if(copies, [](pid_t pid) {
          auto arguments = commandLineOf(pid);
          return std::find(arguments.begin(), arguments.end(), "--backgroundinfo=DUMMY") == arguments.end();
        });
        return !copies.empty();
      },
      10s));
  EXPECT_TRUE(testsupport::eventually([&] { return !fs::exists(work_ / ".backgroundInfo"); }, 1s));

  ASSERT_EQ(copies.size(), 1u);
  auto arguments = commandLineOf(copies[0]);
  // The token's value is hidden: the copy takes it from the hand-off file.
  const std::vector<std::string> given{binary.string(), "start", "-c", "mycloud", "-s", "HIDDEN",
                                       "--logfile", log.string(), "--backgroundinfo=DUMMY"};
  ASSERT_EQ(arguments.size(), given.size() + 1);
  EXPECT_TRUE(std::equal(given.begin(), given.end(), arguments.begin()));
  EXPECT_TRUE(arguments.back().starts_with("--uid=")) << arguments.back();
  EXPECT_EQ(arguments.back().size(), 6u + 36u);
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(copies[0]) + "/cwd"), work_.path());
  EXPECT_FALSE(fs::exists(work_ / ".backgroundInfo"));

  // The copy's verdict: the tunnel id once the copy has brought its tunnels
  // up, else (no verdict within the 30 polls) the log and status 255.
  auto status = foreground->Wait(20s);
  ASSERT_TRUE(status);
  if (*status == 0) {
    // Exactly the tunnel id and a line feed: the id the copy reported.
    const std::string out = foreground->Stdout();
    ASSERT_TRUE(out.size() == 37 && out.back() == '\n') << out;
    auto reports = requestsTo("/client/session/status");
    ASSERT_FALSE(reports.empty());
    EXPECT_TRUE(contains(reports[0].body, "\"tunnelId\":\"" + out.substr(0, 36) + "\"")) << reports[0].body;
  } else {
    EXPECT_EQ(*status, 255);
    EXPECT_TRUE(foreground->Stdout().empty());
    EXPECT_TRUE(contains(foreground->Stderr(), "reportFailure ▶ ERROR")) << foreground->Stderr();
    EXPECT_TRUE(contains(foreground->Stderr(), "Using service url: " + cloud_.url())) << foreground->Stderr();
  }
  EXPECT_FALSE(contains(testsupport::readFile(log), "TOKEN-4711-SECRET"));

  auto stop = client({"stop"});
  EXPECT_EQ(stop->Wait(20s), 0);
  EXPECT_TRUE(contains(stop->Stderr(), "Vantrel Connect session terminated!"));
  EXPECT_TRUE(testsupport::eventually([&] { return processesOf(binary).empty(); }, 5s));
}

TEST_F(ClientSession, HandOffWithoutAChannelReportsTheLog) {
  testsupport::DevCloud noNodes({"--nodes", "0"});
  ASSERT_TRUE(noNodes.ready());
  serviceUrl_ = noNodes.url();
  // This test's own copies only: others run the same program file.
  struct Reaper {
    const fs::path& folder;
    ~Reaper() {
      for (pid_t pid : copiesIn(folder)) kill(pid, SIGKILL);
    }
  } reaper{work_.path()};
  // Without a log file the failure report can only say so.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--logfile", (work_ / "client.log").string()}, "Using service url: " + noNodes.url()},
      {{}, "ERROR 00[0-9a-f] Session start failed, Logs are not available. Please use the logfile flag\n"},
  };
  for (const auto& [flags, report] : cases) {
    std::vector<std::string> args{"start", "-c", "mycloud", "-s", "TOKEN"};
    args.insert(args.end(), flags.begin(), flags.end());
    auto foreground = client(args);
    EXPECT_EQ(foreground->Wait(20s), 255);
    EXPECT_TRUE(foreground->Stdout().empty());
    EXPECT_TRUE(std::regex_search(foreground->Stderr(), std::regex(report))) << foreground->Stderr();
    // A failed start leaves no copy behind.
    EXPECT_TRUE(copiesIn(work_.path()).empty());
  }
}

// Every local user can read a process's command line: the security token
// and the proxy password reach the copy only through the private hand-off
// file, and the copy still uses both.
TEST_F(ClientSession, SecretsReachTheCopyOnlyThroughTheHandOffFile) {
  testsupport::Tinyproxy proxy("vantrel", "Pr0xy-Secret-77");
  ASSERT_TRUE(proxy.ready());
  // Finds clients by working folder, as work_ belongs to this test alone while the executable is
  // shared. A foreground still running there is ended too.
  struct Reaper {
    const fs::path& folder;
    ~Reaper() {
      for (pid_t pid : copiesIn(folder)) kill(pid, SIGKILL);
    }
  } reaper{work_.path()};
  // The secrets are given in joined forms, -sTOKEN and --flag=value, while the hand-off test
  // passes -s and its value apart. The copy must receive them in the same form, as -sHIDDEN and
  // --outgoingproxypass=HIDDEN.
  auto foreground = client({"start", "-c", "mycloud", "-sTOKEN-4711-SECRET", "--outgoingproxyip", "127.0.0.1",
                            "--outgoingproxyport", std::to_string(proxy.port()), "--outgoingproxyuser", "vantrel",
                            "--outgoingproxypass=Pr0xy-Secret-77", "--logfile", (work_ / "client.log").string()});
  std::vector<pid_t> copies;
  ASSERT_TRUE(testsupport::eventually(
      [&] {
        // Forks of the foreground for helper programs show its command line
        // for a moment: only the copy has the hand-off flag.
        copies = copiesIn(work_.path());
        std::erase_if(copies, [](pid_t pid) {
          auto arguments = commandLineOf(pid);
          return std::find(arguments.begin(), arguments.end(), "--backgroundinfo=DUMMY") == arguments.end();
        });
        return !copies.empty();
      },
      20s));
  ASSERT_EQ(copies.size(), 1u);
  // The raw text is searched, not the split arguments, so a secret is found wherever it stands.
  // The NULs do not end the search, as std::string keeps its own length.
  const std::string commandLine = testsupport::readFile("/proc/" + std::to_string(copies[0]) + "/cmdline");
  EXPECT_FALSE(contains(commandLine, "TOKEN-4711-SECRET")) << commandLine;
  EXPECT_FALSE(contains(commandLine, "Pr0xy-Secret")) << commandLine;
  const auto arguments = commandLineOf(copies[0]);
  EXPECT_NE(std::find(arguments.begin(), arguments.end(), "-sHIDDEN"), arguments.end()) << commandLine;
  EXPECT_NE(std::find(arguments.begin(), arguments.end(), "--outgoingproxypass=HIDDEN"), arguments.end())
      << commandLine;

  // The copy's report of its channels carries the token and went through
  // the proxy, which lets nobody through without the password.
  std::vector<devcloud::RecordedRequest> reports;
  ASSERT_TRUE(testsupport::eventually(
      [&] { return !(reports = requestsTo("/client/session/status")).empty(); }, 30s))
      << testsupport::readFile(work_ / "client.log");
  EXPECT_EQ(reports[0].header("X-Offline-Token"), "TOKEN-4711-SECRET");
  EXPECT_TRUE(contains(proxy.log(), "/client/session/status")) << proxy.log();
  // Either exit status will do here; the foreground only has to end.
  EXPECT_TRUE(foreground->Wait(20s));
}

// A copy that ends before its first log record leaves an empty log: the
// report says how the copy ended instead of an unrelated file error. (The
// copy parses no flag after "--", so its hidden flags end it at once.) The
// start sees the end as it happens, not after its 6 s wait for a verdict.
TEST_F(ClientSession, CopyEndingBeforeItsFirstRecordIsReportedAsSuch) {
  const fs::path log = work_ / "client.log";
  const auto started = std::chrono::steady_clock::now();
  auto foreground = client({"start", "-c", "mycloud", "-s", "TOKEN", "--logfile", log.string(), "--"});
  EXPECT_EQ(foreground->Wait(20s), 255);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 6s) << "the start waited out its verdict time";
  EXPECT_TRUE(foreground->Stdout().empty());
  EXPECT_TRUE(contains(foreground->Stderr(),
                       "reportFailure ▶ ERROR 001 Session start failed, the background copy ended with exit status 1 "
                       "without writing to the log file " + log.string() + "\n"))
      << foreground->Stderr();
  EXPECT_FALSE(contains(foreground->Stderr(), "Can't read log file")) << foreground->Stderr();
  EXPECT_FALSE(fs::exists(work_ / ".backgroundInfo"));
}

TEST_F(ClientSession, CopyWithoutAUsableHandOffFileEnds) {
  struct Case {
    std::optional<std::string> content;
    fs::perms mode;
    std::string message;
  };
  const Case cases[] = {
      {std::nullopt, fs::perms::none, "Can't restore background info  open .backgroundInfo: No such file"},
      {"%%% not base64 %%%", fs::perms::owner_read | fs::perms::owner_write,
       "Deserialize ▶ CRITIC 001 Can't deserialize connector  illegal base64 data at input byte 0"},
      {"eyJPZmZsaW5lVG9rZW4iOjQyfQ==", fs::perms::owner_read | fs::perms::owner_write,
       "Deserialize ▶ CRITIC 001 Can't deserialize connector  json: "},
      {"e30=", fs::perms::owner_read | fs::perms::owner_write,
       "Can't restore background info  the hand-off text holds no session"},
      {"e30=", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read,
       "Can't restore background info  open .backgroundInfo: not a file private to the current user"},
      {std::string(16 * 1024 * 1024 + 4, 'A'), fs::perms::owner_read | fs::perms::owner_write,
       "Can't restore background info  open .backgroundInfo: larger than a hand-off text can be"},
  };
  for (const auto& c : cases) {
    if (c.content) {
      testsupport::writeFile(work_ / ".backgroundInfo", *c.content);
      fs::permissions(work_ / ".backgroundInfo", c.mode);
    }
    auto run = client({"start", "-c", "mycloud", "-s", "TOKEN", "--backgroundinfo=DUMMY",
                       "--uid=00000000-0000-4000-8000-000000000000"});
    EXPECT_EQ(run->Wait(20s), 1) << c.message;
    EXPECT_TRUE(contains(run->Stderr(), c.message)) << run->Stderr();
    EXPECT_FALSE(fs::exists(work_ / ".backgroundInfo")) << c.message;
  }
}

}  // namespace
