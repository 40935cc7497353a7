// The command line of the real binary: parse errors, validation of the
// proxy flags, and the help listings.

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/tcp_peers.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

// Each test runs the real client binary as a child process and compares its exit status, standard
// output and standard error with fixed expectations. runClient takes only the arguments after the
// program name, lets the process end, and gathers the three results into an Outcome. The tests are
// mostly tables of argument lists, with a fresh folder per case so that one run's stderr.txt is
// not mistaken for another's. An empty status equals no number, so a client without an exit status
// fails the comparisons with 0 and 1.
struct Outcome {
  std::optional<int> status;
  std::string out;
  std::string err;
};

// Runs the client with args (and variables, NAME=value) in a fresh folder
// and waits at most 30 s.
Outcome runClient(const std::vector<std::string>& args, const testsupport::TempDir& dir,
                  const std::vector<std::string>& variables = {}) {
  std::vector<std::string> environment = {"VANTREL_DEV_SERVICE_URL=http://localhost:9"};
  environment.insert(environment.end(), variables.begin(), variables.end());
  std::vector<std::string> argv = {"vantrel-connect"};
  argv.insert(argv.end(), args.begin(), args.end());
  testsupport::ChildProcess client({
      .arguments = argv,
      .program = testsupport::buildPath("src/client/vantrel-connect"),
      // A closed loopback port, should start get as far as the service; a
      // localhost service keeps the cloud name out of the host, so no name
      // is ever looked up outside this machine.
      .environment = environment,
      .errorPath = (dir / "stderr.txt").string(),
  });
  Outcome outcome;
  outcome.status = client.Wait(30s);
  client.Stop();
  outcome.out = client.Output();
  outcome.err = testsupport::readFile(dir / "stderr.txt");
  return outcome;
}

TEST(CommandLineBinary, ParseErrorsNameTheProblem) {
  struct Case {
    std::vector<std::string> args;
    std::string problem;
  };
  // With start alone both required flags are missing, and the expected message names --cloudurl;
  // adding -c moves the complaint on to --securitytoken. The stop case shows that a flag of start
  // is unknown to another command.
  const Case cases[] = {
      {{"start"}, "required flag --cloudurl not provided"},
      {{"start", "-c", "acme"}, "required flag --securitytoken not provided"},
      {{"start", "-c", "acme", "-s", "t", "--nosuch"}, "unknown long flag '--nosuch'"},
      {{"start", "-c", "acme", "-s", "t", "-x"}, "unknown short flag '-x'"},
      {{"start", "-c", "acme", "-s", "t", "--logfile"}, "expected argument for flag --logfile"},
      {{"start", "-c", "acme", "-s", "t", "--skiptests=maybe"}, "invalid value 'maybe' for flag --skiptests"},
      {{"stop", "--foreground"}, "unknown long flag '--foreground'"},
      {{}, "command not specified"},
      {{"restart"}, "expected command but got \"restart\""},
  };
  for (const Case& c : cases) {
    testsupport::TempDir dir;
    const Outcome outcome = runClient(c.args, dir);
    const std::string shown = ::testing::PrintToString(c.args);
    EXPECT_EQ(outcome.status, 1) << shown;
    // Compares the whole stream, so an additional line or a usage text would fail the case.
    EXPECT_EQ(outcome.err, "vantrel-connect: error: " + c.problem + ", try --help\n") << shown;
    EXPECT_EQ(outcome.out, "") << shown;
  }
}

TEST(CommandLineBinary, BadProxyFlagsEndWithOneCriticalLine) {
  struct Case {
    std::vector<std::string> flags;
    std::string message;
    std::vector<std::string> variables = {};
  };
  const std::string notADuration = " a duration such as 90s, 10m or 1h30m, at most a week";
  const Case cases[] = {
      {{"--reconnect-window=5d"}, "Invalid reconnect window: 5d" + notADuration},
      {{"--reconnect-window", "-1m"}, "Invalid reconnect window: -1m" + notADuration},
      {{}, "Invalid reconnect window: 10" + notADuration, {"VANTREL_RECONNECT_WINDOW=10"}},
      {{"--bridgeproxyip", "localhost"}, "Invalid bridge proxy IP: localhost"},
      {{"--bridgeproxyip", "10.0.0.7"}, "Bridge proxy port must be set when using the bridge proxy IP parameter"},
      {{"--outgoingproxyip=proxy.corp", "--outgoingproxyport", "3128"}, "Invalid outgoing proxy IP: proxy.corp"},
      // The URL's password never shows.
      {{"--outgoingproxy=http://u:S3CRET@proxy.corp:70000"},
       "Invalid outgoing proxy URL: invalid port in proxy address http://u:xxxxx@proxy.corp:70000"},
      {{"--outgoingproxy", "socks4://proxy.corp:1080"}, "Invalid outgoing proxy URL: proxy: unknown scheme: socks4"},
      {{"--outgoingproxyip", "10.0.0.8"},
       "Outgoing proxy port must be set when using the outgoing proxy IP parameter"},
      {{"--outgoingproxyport", "70000"}, "Invalid outgoing proxy port: 70000 parsing \"70000\": value out of range"},
      {{"--outgoingproxyport=-1"}, "Invalid outgoing proxy port: -1 parsing \"-1\": invalid syntax"},
      {{"--outgoingproxyport", "0"}, "Invalid outgoing proxy port: 0 parsing \"0\": value out of range"},
      {{"--outgoingproxyip", "10.0.0.8", "--outgoingproxyport=+3128"},
       "Invalid outgoing proxy port: +3128 parsing \"+3128\": invalid syntax"},
      {{"--outgoingproxyport", "abc"}, "Invalid outgoing proxy port: abc parsing \"abc\": invalid syntax"},
      {{"--bridgeproxyip", "::1", "--bridgeproxyport", "99999"},
       "Invalid bridge proxy port: 99999 parsing \"99999\": value out of range"},
      // A sign or port 0 would otherwise forward every device to port 0.
      {{"--bridgeproxyport", "+45123"}, "Invalid bridge proxy port: +45123 parsing \"+45123\": invalid syntax"},
      {{"--bridgeproxyip", "127.0.0.1", "--bridgeproxyport", "0"},
       "Invalid bridge proxy port: 0 parsing \"0\": value out of range"},
      {{"--bridgeproxyport= 8080"}, "Invalid bridge proxy port:  8080 parsing \" 8080\": invalid syntax"},
  };
  for (const Case& c : cases) {
    testsupport::TempDir dir;
    std::vector<std::string> args = {"start", "-c", "acme", "-s", "t"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    const Outcome outcome = runClient(args, dir, c.variables);
    const std::regex line(R"(\d\d:\d\d:\d\d\.\d{3} validateArgs \xe2\x96\xb6 CRITIC 001 )" +
                          std::regex_replace(c.message, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") + "\n");
    EXPECT_EQ(outcome.status, 1) << c.message;
    EXPECT_TRUE(std::regex_match(outcome.err, line)) << outcome.err;
  }
}

TEST(CommandLineBinary, ValidationRecordReachesTheLogFile) {
  testsupport::TempDir dir;
  const std::string logFile = (dir / "client.log").string();
  testsupport::writeFile(logFile, "an older log\n");
  const Outcome outcome = runClient({"start", "-c", "acme", "-s", "t", "--logfile", logFile,
                                     "--bridgeproxyip", "localhost"}, dir);
  EXPECT_EQ(outcome.status, 1);
  // Equality with standard error also proves that the older text is gone: the log file is
  // replaced, not appended to.
  EXPECT_EQ(testsupport::readFile(logFile), outcome.err);
}

// A log file in a folder that is not there is named once on standard error;
// the start goes on (here to the bad bridge proxy IP).
TEST(CommandLineBinary, ALogFileThatCannotBeCreatedIsNamed) {
  testsupport::TempDir dir;
  const std::string logFile = (dir / "no-such-folder" / "client.log").string();
  const Outcome outcome = runClient({"start", "-c", "acme", "-s", "t", "--logfile", logFile,
                                     "--bridgeproxyip", "localhost"}, dir);
  EXPECT_EQ(outcome.status, 1);
  const std::regex expected("[0-9:.]{12} InitLogger \xE2\x96\xB6 WARNIN 001 Can't create log file " + logFile +
                            ", logging to standard error only\n"
                            "[0-9:.]{12} validateArgs \xE2\x96\xB6 CRITIC 002 Invalid bridge proxy IP: localhost\n");
  EXPECT_TRUE(std::regex_match(outcome.err, expected)) << outcome.err;
  EXPECT_FALSE(std::filesystem::exists(dir / "no-such-folder"));
}

TEST(CommandLineBinary, AcceptedProxyFlagsPassValidation) {
  const std::vector<std::string> flagSets[] = {
      {"--reconnect-window", "10m"},
      {"--reconnect-window=1h30m"},
      {"--outgoingproxyport", "1"},
      {"--outgoingproxyip", "10.0.0.8", "--outgoingproxyport=3128"},
      {"--bridgeproxyip", "::1", "--bridgeproxyport", "3128", "--no-skiptests"},
      {"--bridgeproxyport", "3128"},
  };
  for (const auto& flags : flagSets) {
    testsupport::TempDir dir;
    std::vector<std::string> args = {"start", "-c", "acme", "-s", "t", "-f"};
    args.insert(args.end(), flags.begin(), flags.end());
    // A flag that is given wins over its variable.
    const bool window = flags.front().starts_with("--reconnect-window");
    const Outcome outcome =
        runClient(args, dir, window ? std::vector<std::string>{"VANTREL_RECONNECT_WINDOW=bogus"} : std::vector<std::string>{});
    const std::string shown = ::testing::PrintToString(flags);
    ASSERT_TRUE(outcome.status) << shown;
    EXPECT_EQ(outcome.err.find("validateArgs"), std::string::npos) << shown << outcome.err;
    EXPECT_EQ(outcome.err.find(": error: "), std::string::npos) << shown << outcome.err;
  }
}

TEST(CommandLineBinary, HelpListings) {
  testsupport::TempDir dir;
  const Outcome top = runClient({"--help"}, dir);
  EXPECT_EQ(top.status, 0);
  EXPECT_EQ(top.err, "");
  EXPECT_NE(top.out.find("Vantrel Connect, Version 18.6.1"), std::string::npos) << top.out;
  const std::regex commands(R"([\s\S]*\n  start +Start Vantrel Connect session\n)"
                            R"(  stop +Terminates existing Vantrel Connect sessions\n[\s\S]*)");
  EXPECT_TRUE(std::regex_match(top.out, commands)) << top.out;

  for (const std::vector<std::string>& args : {std::vector<std::string>{"help", "start"},
                                               std::vector<std::string>{"start", "--help"}}) {
    const Outcome start = runClient(args, dir);
    EXPECT_EQ(start.status, 0);
    std::vector<std::string> listed;
    const std::regex flag(R"(\n  (?:-\w, |    )--(?:\[no-\])?([\w-]+))");
    for (auto it = std::sregex_iterator(start.out.begin(), start.out.end(), flag); it != std::sregex_iterator();
         ++it) {
      listed.push_back((*it)[1]);
    }
    const std::vector<std::string> expected = {
        "help",          "cloudurl",        "securitytoken",   "foreground",        "proxylog",
        "verbose",       "skiptests",       "logfile",         "bridgeproxyip",     "bridgeproxyport",
        "outgoingproxy", "outgoingproxyip", "outgoingproxyport", "outgoingproxyuser", "outgoingproxypass",
        "status-address", "reconnect-window", "allow-hosts", "deny-hosts"};
    EXPECT_EQ(listed, expected) << start.out;
  }
}

// Both spellings print the one line; -v adds what the process runs with.
TEST(CommandLineBinary, VersionLine) {
  const std::string line = R"(Vantrel Connect 18\.6\.1 \(([0-9a-f]{12}|unknown), ([0-9]{4}-[0-9]{2}-[0-9]{2}|unknown), )"
                           R"(linux-x86_64\)\n)";
  const std::string libraries = R"(OpenSSL: OpenSSL 3\.[^\n]+\nlibssh: 0\.[^\n]+\nlibcurl: [0-9.]+\nBoost: 1\.81\.[0-9]+\n)";
  struct Case {
    std::vector<std::string> args;
    std::string expected;
  };
  const Case cases[] = {
      {{"--version"}, line},
      {{"version"}, line},
      {{"--version", "-v"}, line + libraries},
      {{"version", "--verbose"}, line + libraries},
  };
  for (const Case& c : cases) {
    testsupport::TempDir dir;
    const Outcome outcome = runClient(c.args, dir);
    const std::string shown = ::testing::PrintToString(c.args);
    EXPECT_EQ(outcome.status, 0) << shown;
    EXPECT_TRUE(std::regex_match(outcome.out, std::regex(c.expected))) << shown << outcome.out;
    EXPECT_EQ(outcome.err, "") << shown;
  }
  testsupport::TempDir dir;
  EXPECT_EQ(runClient({"version", "--nosuch"}, dir).err,
            "vantrel-connect: error: unknown long flag '--nosuch', try --help\n");
}

}  // namespace

// On AMD processors the client starts itself again in place with glibc's
// copy routine setting, once; a user's own value for that setting stands,
// other settings, the arguments and the process's name come through.
TEST(CommandLineBinary, TunedCopiesKeepTheUsersTunablesTheArgumentsAndTheName) {
  struct Case {
    std::string tunables;
    bool oursAdded;
  };
  const Case cases[] = {
      {"glibc.malloc.tcache_count=7", true},
      {"glibc.cpu.x86_rep_movsb_threshold=4096", false},
      {"xglibc.cpu.x86_rep_movsb_threshold=1", true},      // another name
      {"glibc.cpu.x86_rep_movsb_threshold:garbage", true},  // no value of its own
  };
  const bool amd = testsupport::readFile("/proc/cpuinfo").find("AuthenticAMD") != std::string::npos;
  const std::vector<std::string> argv = {"vantrel-connect", "start", "-c", "acme", "-s", "t", "--skiptests"};
  std::string expectedArguments;
  for (const auto& arg : argv) expectedArguments += arg + '\0';
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tunables);
    testsupport::TempDir dir;
    std::uint16_t port = 0;
    const int service = testsupport::listenOnLoopback(port);  // never answers: the start waits for it
    ASSERT_GE(service, 0);
    testsupport::ChildProcess client({
        .arguments = argv,
        .program = testsupport::buildPath("src/client/vantrel-connect"),
        .environment = {"VANTREL_DEV_SERVICE_URL=http://localhost:" + std::to_string(port),
                        "GLIBC_TUNABLES=" + c.tunables},
        .errorPath = (dir / "stderr.txt").string(),
    });
    const std::string proc = "/proc/" + std::to_string(client.pid());
    // Once the service has its connection, the client runs for good.
    pollfd pending{service, POLLIN, 0};
    ASSERT_EQ(::poll(&pending, 1, 30000), 1) << testsupport::readFile(dir / "stderr.txt");
    const std::string environment = testsupport::readFile(proc + "/environ");
    const std::string arguments = testsupport::readFile(proc + "/cmdline");
    const std::string name = testsupport::readFile(proc + "/comm");
    client.Stop();
    ::close(service);

    // glibc splits the setting in place as it reads it: each item is looked for on its own.
    const std::string first = c.tunables.substr(0, c.tunables.find(':'));
    EXPECT_NE(environment.find("GLIBC_TUNABLES=" + first), std::string::npos);
    EXPECT_EQ(environment.find("glibc.cpu.x86_rep_movsb_threshold=2147483647") != std::string::npos,
              amd && c.oursAdded);
    EXPECT_EQ(arguments, expectedArguments);
    EXPECT_EQ(name, "vantrel-connect\n");
  }
}

// Started with its standard input and output closed (as from a service
// manager or a careless script), the client keeps those numbers on the
// null device: otherwise its event loops take them, and the children it
// starts lose the output it asks them for.
TEST(CommandLineBinary, ClosedStandardStreamsStayOnTheNullDevice) {
  std::uint16_t port = 0;
  const int service = testsupport::listenOnLoopback(port);  // never answers: the start waits for it
  ASSERT_GE(service, 0);
  testsupport::TempDir dir;
  const std::string program = testsupport::buildPath("src/client/vantrel-connect");
  const std::string url = "VANTREL_DEV_SERVICE_URL=http://localhost:" + std::to_string(port);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(STDIN_FILENO);
    ::close(STDOUT_FILENO);
    ::close(service);
    if (::chdir(dir.path().c_str()) != 0) ::_exit(127);
    ::putenv(const_cast<char*>(url.c_str()));
    ::execl(program.c_str(), "vantrel-connect", "start", "-c", "acme", "-s", "t", "--skiptests", "-f",
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  pollfd pending{service, POLLIN, 0};
  const bool waiting = ::poll(&pending, 1, 30000) == 1;
  std::error_code error;
  const std::string proc = "/proc/" + std::to_string(pid) + "/fd/";
  const auto input = std::filesystem::read_symlink(proc + "0", error);
  const auto output = std::filesystem::read_symlink(proc + "1", error);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ::close(service);
  ASSERT_TRUE(waiting);
  EXPECT_EQ(input, "/dev/null");
  EXPECT_EQ(output, "/dev/null");
}
