// Start settings from flags, variables and a --config file, through the
// real binary: which one wins, and each refusal of a file or a variable.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "integration/session_cloud.h"

namespace sessiontest {
namespace {

// Writes the settings file with the given mode (umask aside).
void writeSettings(const fs::path& path, const std::string& text, mode_t mode) {
  // The mode is set by chmod after the write because a mode given at creation would lose bits to
  // the umask: under 022 a file asked for as 0620 would come out 0600, and the group-writable case
  // would test nothing.
  testsupport::writeFile(path, text);
  // ASSERT_EQ returns from the function it stands in, which must therefore be void; a failure here
  // is recorded, but the calling test goes on.
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

std::unique_ptr<testsupport::Program> startClient(const fs::path& folder, const std::vector<std::string>& flags,
                                                  std::map<std::string, std::optional<std::string>> environment) {
  std::vector<std::string> arguments{"vantrel-connect", "start"};
  arguments.insert(arguments.end(), flags.begin(), flags.end());
  return std::make_unique<testsupport::Program>(testsupport::Program::Options{
      arguments, testsupport::buildPath("src/client/vantrel-connect"), std::move(environment), folder});
}

// Each case gives the losing sources a value that differs from the winner's, so a wrong precedence
// shows either in the token of the first request or in whether the process stays in the
// foreground.
TEST(SettingsSources, AFlagWinsOverItsVariableAndAVariableOverTheFile) {
  struct Case {
    std::string name;
    std::vector<std::string> flags;
    std::map<std::string, std::optional<std::string>> variables;
    std::string file;  // besides the cloud name, which the file always gives
    // Checked against the X-Offline-Token header the service received, so it proves what the
    // client used and not just what it parsed.
    std::string expectedToken;
    // Also picks how the file is named and how the launch is awaited, further down.
    bool expectedForeground;
  };
  // Settings are resolved one by one: in the last case --no-foreground beats both TRUE and true,
  // while the token, which no flag or variable gives, still comes from the file. The values also
  // cover several spellings of a boolean: 1, 0, TRUE and false.
  const Case cases[] = {
      {"the file alone", {}, {}, "securitytoken = \"file-token\"\nforeground = true\n", "file-token", true},
      {"variables over the file",
       {},
       {{"VANTREL_SECURITY_TOKEN", "env-token"}, {"VANTREL_FOREGROUND", "1"}},
       "securitytoken = \"file-token\"\nforeground = false\n",
       "env-token",
       true},
      {"flags over both",
       {"-s", "flag-token", "-f"},
       {{"VANTREL_SECURITY_TOKEN", "env-token"}, {"VANTREL_FOREGROUND", "false"}},
       "securitytoken = \"file-token\"\nforeground = 0\n",
       "flag-token",
       true},
      {"a negated flag over both",
       {"--no-foreground"},
       {{"VANTREL_FOREGROUND", "TRUE"}},
       "securitytoken = \"file-token\"\nforeground = true\n",
       "file-token",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new cloud for each case keeps the request list free of earlier clients, which the look at
    // its front below relies on.
    SessionCloud cloud(1);
    testsupport::TempDir folder;
    // Mode 0600 matters, as the file holds a token: the next test shows looser modes being
    // refused.
    writeSettings(folder / "client.toml", "# from the CI template\ncloudurl = \"localhost\"\n" + c.file, 0600);
    auto variables = c.variables;
    variables["VANTREL_DEV_SERVICE_URL"] = cloud.serviceUrl();
    // Half the cases name the file by its variable.
    std::vector<std::string> flags = c.flags;
    // The three foreground cases go through VANTREL_CONFIG and the last one through --config=, so
    // both ways of naming the file are covered.
    if (c.expectedForeground) {
      variables["VANTREL_CONFIG"] = "client.toml";
    } else {
      flags.push_back("--config=client.toml");
    }
    auto client = startClient(folder.path(), flags, variables);
    if (c.expectedForeground) {
      // A foreground client does not exit after launching, so its log line is the signal. An early
      // exit ends the wait too, and the Running check that follows tells the two apart.
      ASSERT_TRUE(testsupport::eventually(
          [&] { return client->Stderr().find("Done launching tunnels!") != std::string::npos || !client->Running(); },
          kPatience));
      EXPECT_TRUE(client->Running()) << client->Stderr();
    } else {
      // Without the foreground setting the started process itself ends with status 0, leaving a
      // background copy behind.
      EXPECT_EQ(client->Wait(kPatience), 0) << client->Stderr();
    }
    const auto requests = cloud.service->Requests();
    ASSERT_FALSE(requests.empty()) << client->Stderr();
    EXPECT_EQ(requests.front().target, "/client/session/start");
    EXPECT_EQ(requests.front().header("X-Offline-Token"), c.expectedToken);
    // The background copy outlives the process waited for above, so it is found by its working
    // folder and killed before the folder and the cloud go away.
    for (pid_t copy : processesWorkingIn(folder.path(), client->pid())) ::kill(copy, SIGKILL);
  }
}

// "a.a.a…": a key of that many tables, one in the other.
std::string nestedKey(std::size_t depth) {
  // The key starts with one table, hence the loop from 1: depth 3 gives "a.a.a".
  std::string key = "a";
  for (std::size_t i = 1; i < depth; ++i) key += ".a";
  return key;
}

TEST(SettingsSources, EachRefusalIsOneLineAndStatusOne) {
  // It stands in several files but in no expected message; since stderr is compared whole, a leak
  // of it fails the case.
  const std::string secret = "s3cret-token-4711";
  struct Case {
    std::string name;
    std::string file;  // the text of client.toml, or none
    // Unused when there is no file text, so those cases pass 0.
    mode_t mode;
    std::map<std::string, std::optional<std::string>> variables;
    std::string problem;  // after "vantrel-connect: error: "
  };
  const Case cases[] = {
      {"unknown key", "cloudurl = \"c\"\n\ncloud = \"c\"\n", 0600, {},
       "settings file client.toml: line 3: unknown key 'cloud'"},
      {"a table is no setting", "[start]\ncloudurl = \"c\"\n", 0600, {},
       "settings file client.toml: line 1: unknown key 'start'"},
      {"hidden flags are no keys", "uid = \"u\"\n", 0600, {}, "settings file client.toml: line 1: unknown key 'uid'"},
      {"wrong type of a secret", "securitytoken = 4711\n", 0600, {},
       "settings file client.toml: line 1: 'securitytoken' must be a string"},
      {"wrong type of a boolean", "verbose = \"yes\"\n", 0600, {},
       "settings file client.toml: line 1: 'verbose' must be true or false (or 1 or 0)"},
      {"a parse error names the line, not the secret", "cloudurl = \"c\"\nsecuritytoken = " + secret + "\n", 0600, {},
       "settings file client.toml: line 2, column 17: Error while parsing value: could not determine value type"},
      {"writable by the group", "cloudurl = \"c\"\n", 0620, {},
       "settings file client.toml: may be written by other users (mode 0620)"},
      {"writable by others", "cloudurl = \"c\"\n", 0602, {},
       "settings file client.toml: may be written by other users (mode 0602)"},
      {"a token others may read", "securitytoken = \"" + secret + "\"\n", 0604, {},
       "settings file client.toml holds securitytoken but users other than its owner may read it (mode 0604); let "
       "its owner alone read it"},
      {"a proxy password the group may read", "outgoingproxypass = \"" + secret + "\"\n", 0640, {},
       "settings file client.toml holds outgoingproxypass but users other than its owner may read it (mode 0640); "
       "let its owner alone read it"},
      // The parser walks nested tables by recursion: a deep enough key
      // would overflow the stack.
      {"a table header nested too deep", "[" + nestedKey(300000) + "]\n", 0600, {},
       "settings file client.toml: line 1: keys nested deeper than a settings file needs"},
      {"a dotted key nested too deep", "cloudurl = \"c\"\n" + nestedKey(300000) + " = 1\n", 0600, {},
       "settings file client.toml: line 2: keys nested deeper than a settings file needs"},
      {"no such file", "", 0, {{"VANTREL_CONFIG", "missing.toml"}},
       "settings file missing.toml: No such file or directory"},
      {"a boolean variable that does not read", "", 0, {{"VANTREL_VERBOSE", "yes"}},
       "VANTREL_VERBOSE: 'yes' is not true, false, 1 or 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir folder;
    // Cases without a file get these flags, leaving the variable as the cause of the refusal; a
    // missing file named by VANTREL_CONFIG is refused even so. Cases with a file drop them and
    // pass --config alone.
    std::vector<std::string> flags{"-c", "c", "-s", "t"};
    if (!c.file.empty()) {
      writeSettings(folder / "client.toml", c.file, c.mode);
      flags = {"--config", "client.toml"};
    }
    auto variables = c.variables;
    // No cloud is started in this test: each refusal has to come before the client needs the
    // service.
    variables["VANTREL_DEV_SERVICE_URL"] = "http://localhost:9";
    auto client = startClient(folder.path(), flags, variables);
    EXPECT_EQ(client->Wait(kPatience), 1);
    // Equality, not a search, is what holds the client to a single line.
    EXPECT_EQ(client->Stderr(), "vantrel-connect: error: " + c.problem + "\n");
    EXPECT_EQ(client->Stdout(), "");
  }
}

// As ssh, a file someone else owns is not taken (root's own files are).
TEST(SettingsSources, AFileOwnedByAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a file away";
  testsupport::TempDir folder;
  writeSettings(folder / "client.toml", "cloudurl = \"c\"\n", 0600);
  // Done after the write, with the mode left at 0600, so ownership is the only thing wrong. The
  // client runs as root here and could read the file anyway, so the refusal comes from its own
  // check of the owner.
  ASSERT_EQ(::chown((folder / "client.toml").c_str(), 65534, 65534), 0);
  auto client =
      startClient(folder.path(), {"--config=client.toml"}, {{"VANTREL_DEV_SERVICE_URL", "http://localhost:9"}});
  EXPECT_EQ(client->Wait(kPatience), 1);
  EXPECT_EQ(client->Stderr(), "vantrel-connect: error: settings file client.toml: owned by another user (uid 65534)\n");
}

}  // namespace
}  // namespace sessiontest
