#include "client/commandline.h"

#include <gtest/gtest.h>

#include <CLI/App.hpp>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <memory>
#include <optional>

#include <sys/stat.h>

#include "client/environmentsecrets.h"
#include "client/settings.h"
#include "support/temp_dir.h"

namespace client {
namespace {

// A snapshot of the settings. The initial values here are the expected defaults, so a bare
// Parsed{} is what "stop" must leave behind; note that skipConnectivity starts out true.
struct Parsed {
  std::string cloudUrl, securityToken, logPath, bridgeProxyIp, bridgeProxyPort, outgoingProxyIp,
      outgoingProxyPort, outgoingProxyUsername, outgoingProxyPassword, backgroundInfo, uid;
  bool foreground = false, logProxy = false, verbose = false, skipConnectivity = true;
  // The defaulted comparison covers each field, so a setting added to the struct is checked in all
  // rows at once.
  bool operator==(const Parsed&) const = default;
};

Parsed parse(const std::vector<std::string>& args) {
  defineCommandLine("vantrel-connect");
  parseCommandLine(args);
  // Filled by position, so the order must match the declarations above. Swapping two strings would
  // still compile and compare the wrong settings.
  return {cloudUrl, securityToken, logPath, bridgeProxyIp, bridgeProxyPort, outgoingProxyIp,
          outgoingProxyPort, outgoingProxyUsername, outgoingProxyPassword, backgroundInfo, uid,
          foreground, logProxy, verbose, skipConnectivity};
}

TEST(CommandLine, FlagsReachTheirSettings) {
  Parsed base;
  base.cloudUrl = "c";
  base.securityToken = "s";
  // Copies base and applies one change, so a row states only how it differs from a plain start
  // with cloud and token.
  const auto with = [&](auto change) {
    Parsed expected = base;
    change(expected);
    return expected;
  };
  struct Case {
    std::vector<std::string> args;
    Parsed expected;
  };
  // Among the rows: a repeated -c keeps the last value, --no-verbose after --verbose leaves it
  // off, "-1" after an equals sign is a value and not a flag, and "p=w" is cut from its flag at
  // the first equals sign only.
  const Case cases[] = {
      {{"start", "-c", "c", "-s", "s"}, base},
      {{"start", "--cloudurl=c", "--securitytoken", "s"}, base},
      {{"start", "-c", "c", "-s", "s", "--no-skiptests"}, with([](Parsed& p) { p.skipConnectivity = false; })},
      {{"start", "-c", "c", "-s", "s", "-t"}, base},
      {{"start", "-c", "c", "-s", "s", "-f", "-l", "-v"},
       with([](Parsed& p) { p.foreground = p.logProxy = p.verbose = true; })},
      {{"start", "-c", "c", "-s", "s", "--foreground", "--proxylog", "--verbose", "--no-verbose"},
       with([](Parsed& p) { p.foreground = p.logProxy = true; })},
      {{"start", "-c", "first", "-c", "c", "-s", "s"}, base},
      {{"start", "-c", "c", "-s", "s", "--logfile", "/tmp/v.log", "--bridgeproxyip=10.0.0.7",
        "--bridgeproxyport", "3128", "--outgoingproxyip", "10.0.0.8", "--outgoingproxyport=-1",
        "--outgoingproxyuser", "alice", "--outgoingproxypass=p=w"},
       with([](Parsed& p) {
         p.logPath = "/tmp/v.log";
         p.bridgeProxyIp = "10.0.0.7";
         p.bridgeProxyPort = "3128";
         p.outgoingProxyIp = "10.0.0.8";
         p.outgoingProxyPort = "-1";
         p.outgoingProxyUsername = "alice";
         p.outgoingProxyPassword = "p=w";
       })},
      {{"start", "-c", "c", "-s", "s", "--backgroundinfo", "b64", "--uid", "u-1"},
       with([](Parsed& p) {
         p.backgroundInfo = "b64";
         p.uid = "u-1";
       })},
      {{"stop"}, Parsed{}},
  };
  // All rows run in one process, and "stop" comes last: it matches Parsed{} only if nothing set by
  // the earlier rows is left over.
  for (const Case& c : cases) {
    EXPECT_EQ(parse(c.args), c.expected) << ::testing::PrintToString(c.args);
  }
  parse({"stop"});
  EXPECT_TRUE(stopCommand->parsed());
  EXPECT_FALSE(startCommand->parsed());
}

// Sets or removes a variable for the life of the object.
class ScopedVariable {
 public:
  // No value and an empty value differ: nullopt removes the variable, while "" sets it to an empty
  // string.
  ScopedVariable(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  // Removes the variable and does not bring back a value it had before the object was made.
  ~ScopedVariable() { ::unsetenv(name_); }
  // Not copyable, because the end of a copy would remove the variable while the original is still
  // in use.
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  // Only the pointer is kept, so the name must outlive the object; the callers pass string
  // literals.
  const char* name_;
};

TEST(CommandLine, SecretsComeFromTheEnvironmentUnlessGivenAsFlags) {
  struct Case {
    std::string name;
    std::optional<std::string> token, password;  // the variables
    std::vector<std::string> args;
    std::string expectedToken, expectedPassword;
  };
  const Case cases[] = {
      {"both from the environment", "env-token", "env-pass", {"start", "-c", "c"}, "env-token", "env-pass"},
      {"flags win", "env-token", "env-pass", {"start", "-c", "c", "-s", "s", "--outgoingproxypass=p"}, "s", "p"},
      {"token flag, password variable", std::nullopt, "env-pass", {"start", "-c", "c", "-s", "s"}, "s", "env-pass"},
      {"an empty variable is none", "", "", {"start", "-c", "c", "-s", "s"}, "s", ""},
  };
  for (const Case& c : cases) {
    // Both objects live to the end of the loop body, so the variables are in place during parse()
    // and gone before the next row.
    ScopedVariable token("VANTREL_SECURITY_TOKEN", c.token);
    ScopedVariable password("VANTREL_OUTGOING_PROXY_PASS", c.password);
    const Parsed parsed = parse(c.args);
    EXPECT_EQ(parsed.securityToken, c.expectedToken) << c.name;
    EXPECT_EQ(parsed.outgoingProxyPassword, c.expectedPassword) << c.name;
  }
}

// "--flag=" is an empty value, never a wish for the next argument.
TEST(CommandLine, AnEmptyValueStaysEmpty) {
  parse({"start", "-c", "c", "-s", "s", "--allow-hosts=", "--deny-hosts=x", "--logfile="});
  EXPECT_EQ(allowHosts, "");
  EXPECT_EQ(denyHosts, "x");
  EXPECT_EQ(logPath, "");
  parse({"start", "-c", "c", "-s", "s", "--outgoingproxyuser=", "--logfile", "l"});
  EXPECT_EQ(outgoingProxyUsername, "");
  EXPECT_EQ(logPath, "l");
}

// Each visible flag has its variable, named by one rule; the older names
// keep theirs.
TEST(CommandLine, EveryVisibleFlagHasItsVariable) {
  const std::pair<const char*, const char*> names[] = {
      {"cloudurl", "VANTREL_CLOUD_URL"},           {"securitytoken", "VANTREL_SECURITY_TOKEN"},
      {"outgoingproxypass", "VANTREL_OUTGOING_PROXY_PASS"}, {"status-address", "VANTREL_STATUS_ADDRESS"},
      {"reconnect-window", "VANTREL_RECONNECT_WINDOW"}, {"foreground", "VANTREL_FOREGROUND"},
      {"config", "VANTREL_CONFIG"},
  };
  for (const auto& [flag, variable] : names) EXPECT_EQ(variableOf(flag), variable);
  struct Case {
    std::string name;
    std::vector<std::pair<const char*, const char*>> variables;
    std::vector<std::string> args;
    Parsed expected;
  };
  Parsed fromVariables;
  fromVariables.cloudUrl = "env-cloud";
  fromVariables.securityToken = "env-token";
  fromVariables.foreground = true;
  fromVariables.skipConnectivity = false;
  fromVariables.bridgeProxyPort = "3128";
  Parsed flagsWin = fromVariables;
  flagsWin.cloudUrl = "c";
  flagsWin.foreground = false;
  flagsWin.bridgeProxyPort = "8080";
  const Case cases[] = {
      {"variables alone",
       {{"VANTREL_CLOUD_URL", "env-cloud"}, {"VANTREL_SECURITY_TOKEN", "env-token"}, {"VANTREL_FOREGROUND", "true"},
        {"VANTREL_SKIP_TESTS", "0"}, {"VANTREL_BRIDGE_PROXY_PORT", "3128"}},
       {"start"},
       fromVariables},
      {"flags win",
       {{"VANTREL_CLOUD_URL", "env-cloud"}, {"VANTREL_SECURITY_TOKEN", "env-token"}, {"VANTREL_FOREGROUND", "1"},
        {"VANTREL_SKIP_TESTS", "False"}, {"VANTREL_BRIDGE_PROXY_PORT", "3128"}},
       {"start", "-c", "c", "--no-foreground", "--bridgeproxyport=8080"},
       flagsWin},
  };
  for (const Case& c : cases) {
    std::vector<std::unique_ptr<ScopedVariable>> set;
    for (const auto& [name, value] : c.variables) set.push_back(std::make_unique<ScopedVariable>(name, value));
    EXPECT_EQ(parse(c.args), c.expected) << c.name;
  }
}

TEST(CommandLineDeathTest, AnEmptyTokenVariableLeavesTheFlagRequired) {
  ScopedVariable token("VANTREL_SECURITY_TOKEN", "");
  EXPECT_EXIT(parse({"start", "-c", "c"}), ::testing::ExitedWithCode(1),
              "vantrel-connect: error: required flag --securitytoken not provided, try --help");
  // An empty flag does not let the next argument stand in for it.
  EXPECT_EXIT(parse({"start", "--cloudurl=", "-s", "s"}), ::testing::ExitedWithCode(1),
              "vantrel-connect: error: required flag --cloudurl not provided, try --help");
}

TEST(CommandLine, StartHelpListsVisibleFlagsInOrder) {
  defineCommandLine("vantrel-connect");
  const std::string help = helpText("start");
  EXPECT_NE(help.find("Vantrel Connect, Version 18.6.1"), std::string::npos);
  EXPECT_NE(help.find("Start Vantrel Connect session"), std::string::npos);
  const char* const inOrder[] = {
      "-c, --cloudurl=<cloud>",
      "-s, --securitytoken=<securitytoken>",
      "-f, --[no-]foreground",
      "-l, --[no-]proxylog",
      "-v, --[no-]verbose",
      "-t, --[no-]skiptests",
      "--logfile=<full path>",
      "--config=<file>",
      "--bridgeproxyip=<ip>",
      "--bridgeproxyport=<port>",
      "--outgoingproxyip=<ip>",
      "--outgoingproxyport=<port>",
      "--outgoingproxyuser=<username>",
      "--outgoingproxypass=<password>",
      "Outgoing proxy password (optional)",
      "\nEnvironment (a flag that is given wins over its variable, a variable over --config):\n",
      "VANTREL_CLOUD_URL            --cloudurl\n",
      "VANTREL_SECURITY_TOKEN       --securitytoken\n",
      "VANTREL_OUTGOING_PROXY_PASS  --outgoingproxypass\n",
      "VANTREL_STATUS_ADDRESS       --status-address\n",
  };
  std::size_t at = 0;
  for (const char* flag : inOrder) {
    const std::size_t found = help.find(flag, at);
    ASSERT_NE(found, std::string::npos) << flag << " after " << at << " in\n" << help;
    at = found;
  }
  EXPECT_EQ(help.find("backgroundinfo"), std::string::npos);
  EXPECT_EQ(help.find("uid"), std::string::npos);

  const std::string top = helpText("");
  EXPECT_NE(top.find("Terminates existing Vantrel Connect sessions"), std::string::npos);
  EXPECT_LT(top.find("start "), top.find("stop "));
}

// Every visible start flag reaches its setting from the settings file, and
// from its variable over the file, so a flag added to the table needs no
// code of its own for either.
TEST(CommandLine, EveryFlagComesFromTheFileAndItsVariableOverIt) {
  defineCommandLine("vantrel-connect");
  std::vector<const Flag*> flags;
  for (const Flag& flag : startFlags()) {
    if (!flag.hidden && std::string_view(flag.name) != "config") flags.push_back(&flag);
  }
  const auto isOn = [](const Flag& flag) { return std::string_view(flag.defaultText) == "True"; };
  testsupport::TempDir dir;
  const std::string file = (dir / "all.toml").string();
  std::string text;
  for (const Flag* flag : flags) {
    const bool boolean = std::holds_alternative<bool*>(flag->setting);
    text += std::string(flag->name) + " = " +
            (boolean ? (isOn(*flag) ? "false" : "true") : "\"file-" + std::string(flag->name) + "\"") + "\n";
  }
  testsupport::writeFile(file, text);
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);

  parse({"start", "--config=" + file});
  for (const Flag* flag : flags) {
    if (std::holds_alternative<bool*>(flag->setting)) {
      EXPECT_EQ(*std::get<bool*>(flag->setting), !isOn(*flag)) << flag->name;
    } else {
      EXPECT_EQ(*std::get<std::string*>(flag->setting), "file-" + std::string(flag->name));
    }
  }

  std::vector<std::unique_ptr<ScopedVariable>> variables;
  std::vector<std::string> names;
  for (const Flag* flag : flags) names.push_back(variableOf(flag->name));
  for (std::size_t i = 0; i < flags.size(); ++i) {
    const bool boolean = std::holds_alternative<bool*>(flags[i]->setting);
    variables.push_back(std::make_unique<ScopedVariable>(
        names[i].c_str(), boolean ? (isOn(*flags[i]) ? "1" : "0") : "env-" + std::string(flags[i]->name)));
  }
  parse({"start", "--config=" + file});
  for (const Flag* flag : flags) {
    if (std::holds_alternative<bool*>(flag->setting)) {
      EXPECT_EQ(*std::get<bool*>(flag->setting), isOn(*flag)) << flag->name;
    } else {
      EXPECT_EQ(*std::get<std::string*>(flag->setting), "env-" + std::string(flag->name));
    }
  }
}

// The README's tables are written by hand: each start flag and each
// variable of the flag table must be in them.
TEST(CommandLine, TheReadmeTablesHaveEveryFlagAndVariable) {
  std::ifstream file(VANTREL_README);
  std::ostringstream text;
  text << file.rdbuf();
  std::string rows;
  std::istringstream lines(text.str());
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("| `")) rows += line + "\n";
  }
  ASSERT_FALSE(rows.empty());
  defineCommandLine("vantrel-connect");
  for (const Flag& flag : startFlags()) {
    if (flag.hidden) continue;
    const std::string name = std::string("--") + flag.name;
    // The start flags' table: "--name=<...>" or "--[no-]name".
    EXPECT_TRUE(rows.find(name + "=") != std::string::npos ||
                rows.find(std::string("--[no-]") + flag.name) != std::string::npos)
        << name << " is not in the table of start flags";
    // The variables' table: the flag beside its variable.
    EXPECT_NE(rows.find("`" + name + "` | `" + variableOf(flag.name) + "`"), std::string::npos)
        << variableOf(flag.name) << " is not beside " << name;
  }
}

}  // namespace
}  // namespace client
