// The client's log as a service manager and a log shipper meet it: JSON
// lines parsed back (hostile device text in them included), the level
// switch, refused values, and the pid file of the process that serves the
// session, in the foreground and in the background copy.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "integration/session_cloud.h"
#include "support/temp_dir.h"

namespace sessiontest {
namespace {

// The lines of a log, each parsed as a JSON object; a line that is none (or
// not valid UTF-8, which Boost.JSON refuses) fails the test.
std::vector<boost::json::object> jsonLines(const std::string& log) {
  std::vector<boost::json::object> records;
  std::size_t start = 0;
  for (std::size_t end; (end = log.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string line = log.substr(start, end - start);
    boost::system::error_code error;
    const auto value = boost::json::parse(line, error);
    EXPECT_TRUE(!error && value.is_object()) << error.message() << ": " << line;
    if (!error && value.is_object()) records.push_back(value.as_object());
  }
  EXPECT_EQ(start, log.size()) << "a line without its end: " << log.substr(start);
  return records;
}

std::string text(const boost::json::object& record, const char* field) {
  const auto* value = record.if_contains(field);
  return value != nullptr && value->is_string() ? std::string(value->as_string()) : std::string();
}

// The first record whose message holds the text, or none.
const boost::json::object* recordWith(const std::vector<boost::json::object>& records, const std::string& part) {
  for (const auto& record : records) {
    if (text(record, "msg").find(part) != std::string::npos) return &record;
  }
  return nullptr;
}

// A device's request whose target and Host carry control bytes, invalid
// UTF-8 and quotes through a node port, with the proxy log on: every line
// of both back ends is a JSON object, and the device's text reads back as
// it came, each byte that is no UTF-8 as U+FFFD.
TEST(JsonLog, EveryKindOfRecordIsOneObjectWithTheDevicesTextInIt) {
  SessionCloud cloud(1);
  WebServer web("served");
  testsupport::TempDir files;
  const std::string logFile = (files / "client.log").string();
  Client client(cloud, {"-f", "-l", "--log-format=json", "--logfile", logFile});
  const int port = nodePort(client);
  ASSERT_GT(port, 0) << client.log();

  const std::string host = "127.0.0.1:" + std::to_string(web.port());
  // Percent escapes the proxy decodes into the path it logs, and raw bytes.
  const std::string path = "/a%01%1b[2J%ff%22quoted%5c%0d%0a{\"level\":\"critical\"}\xC3\xA9\xFF";
  const auto answer = deviceRequest(port,
                                    "GET http://" + host + path + " HTTP/1.1\r\nHost: " + host +
                                        "\r\nConnection: close\r\n\r\n",
                                    6);
  ASSERT_TRUE(answer) << client.log();
  ASSERT_TRUE(client.logShows("Got request")) << client.log();
  ::kill(client.process->pid(), SIGTERM);
  EXPECT_EQ(client.process->Wait(kPatience), 0) << client.log();

  const std::string log = client.log();
  EXPECT_EQ(testsupport::readFile(logFile), log);
  const auto records = jsonLines(log);
  ASSERT_FALSE(records.empty()) << log;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const auto& record = records[i];
    EXPECT_TRUE(std::regex_match(text(record, "time"),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d)")))
        << record;
    EXPECT_EQ(text(record, "module"), "KelvoLogger");
    EXPECT_FALSE(text(record, "function").empty()) << record;
    const std::set<std::string> levels{"critical", "error", "warning", "notice", "info", "debug"};
    EXPECT_TRUE(levels.contains(text(record, "level"))) << record;
    // One process: every id once, in the order the lines were written give or take.
    ASSERT_TRUE(record.contains("seq") && record.at("seq").is_int64()) << record;
  }

  // Each way a record is made: a text alone, a list of values, a format with
  // values (the proxy's), a record in the name of another function.
  struct Kind {
    const char* msg;
    const char* level;
    const char* function;
    bool values;
  };
  const Kind kinds[] = {
      {"Using service url: ", "info", "doStart", false},
      {"Starting up channel on ", "debug", "launchTunnels", false},
      {"in session with connected=true", "debug", "sshCallback", true},
      {"INFO: Got request ", "info", "printf", true},
      {"Stopping on SIGTERM: session ended on the service", "info", "cleanStop", false},
  };
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.msg);
    const auto* record = recordWith(records, kind.msg);
    ASSERT_NE(record, nullptr) << log;
    EXPECT_EQ(text(*record, "level"), kind.level);
    EXPECT_EQ(text(*record, "function"), kind.function);
    EXPECT_EQ(record->contains("values"), kind.values) << *record;
  }

  const auto* request = recordWith(records, "INFO: Got request ");
  ASSERT_NE(request, nullptr);
  const std::string decoded = "/a\x01\x1b[2J\xEF\xBF\xBD\"quoted\\\r\n{\"level\":\"critical\"}\xC3\xA9\xEF\xBF\xBD";
  EXPECT_NE(text(*request, "msg").find("Got request " + decoded), std::string::npos) << *request;
  // The path is the first value after the request's number.
  const auto& values = request->at("values").as_array();
  ASSERT_GE(values.size(), 2u);
  EXPECT_TRUE(values[0].is_int64());
  EXPECT_EQ(values[1].as_string(), decoded) << *request;
  // Nothing the device sent forged a record of its own.
  for (const auto& record : records) EXPECT_NE(text(record, "level"), "critical") << record;
}

// The foreground shows the background copy's whole log back when the start
// fails: one record of its own, the copy's JSON lines inside it.
TEST(JsonLog, AFailedBackgroundStartShowsTheCopysLinesInOneRecord) {
  SessionCloud cloud(1);
  cloud.nodes[0]->Stop();
  testsupport::TempDir files;
  const std::string logFile = (files / "client.log").string();
  Client client(cloud, {"--log-format=json", "--logfile", logFile});
  EXPECT_EQ(client.process->Wait(kPatience), 255) << client.log();
  const auto records = jsonLines(client.log());
  const auto* shown = recordWith(records, "Failed to connect to at least one node");
  ASSERT_NE(shown, nullptr) << client.log();
  EXPECT_EQ(text(*shown, "level"), "error");
  const auto copysLines = jsonLines(text(*shown, "msg") + "\n");
  ASSERT_NE(recordWith(copysLines, "Failed to connect to at least one node"), nullptr) << *shown;
  for (const auto& line : copysLines) EXPECT_EQ(text(line, "module"), "KelvoLogger");
}

// A session whose only node is gone: the start logs at every level, then
// ends with status 255.
TEST(LogLevel, OnlyRecordsAtTheChosenLevelOrMoreSevereAreWritten) {
  struct Case {
    std::vector<std::string> flags;
    std::set<std::string> allowed;  // level names as printed
    std::string shown;              // a line that must be there
  };
  const Case cases[] = {
      // Records left out take no id.
      {{"--log-level=error"}, {"CRITIC", "ERROR"}, "ERROR 001 dial tcp "},
      {{"--log-level", "warning"}, {"CRITIC", "ERROR", "WARNIN"}, "ERROR 001 dial tcp "},
      {{"--log-level=info"}, {"CRITIC", "ERROR", "WARNIN", "NOTICE", "INFO"}, "INFO 001 Vantrel Connect Linux Client"},
      {{"--log-level=debug"}, {"CRITIC", "ERROR", "WARNIN", "NOTICE", "INFO", "DEBUG"}, "DEBUG 002 Session started, Tunnel ID:"},
      // Given twice, the last one holds, as for every flag.
      {{"--log-level=debug", "--log-level=error"}, {"CRITIC", "ERROR"}, "ERROR 001 dial tcp "},
      // -v adds detail records at debug level: none pass an info threshold.
      {{"-v", "--log-level=info"}, {"CRITIC", "ERROR", "WARNIN", "NOTICE", "INFO"}, "INFO 001 Vantrel Connect"},
      // Without the flag, the foreground logs everything, as it always has.
      {{}, {"CRITIC", "ERROR", "WARNIN", "NOTICE", "INFO", "DEBUG"}, "DEBUG 002 Session started, Tunnel ID:"},
  };
  SessionCloud cloud(1);
  cloud.nodes[0]->Stop();
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.flags));
    std::vector<std::string> flags{"-f"};
    flags.insert(flags.end(), c.flags.begin(), c.flags.end());
    Client client(cloud, flags);
    EXPECT_EQ(client.process->Wait(kPatience), 255) << client.log();
    const std::string log = client.log();
    EXPECT_NE(log.find(c.shown), std::string::npos) << log;
    EXPECT_NE(log.find("Failed to connect to at least one node"), std::string::npos) << log;
    static const std::regex level("\xE2\x96\xB6 ([A-Z]+) [0-9a-f]{3,} ");
    for (auto it = std::sregex_iterator(log.begin(), log.end(), level); it != std::sregex_iterator(); ++it) {
      EXPECT_TRUE(c.allowed.contains((*it)[1])) << (*it)[0] << " in " << log;
    }
  }
}

// A value that does not read ends the start at once with one critical
// line, before a session is opened.
TEST(LogSettings, ValuesThatDoNotReadAreRefused) {
  struct Case {
    std::vector<std::string> flags;
    std::string line;  // after the time
  };
  const Case cases[] = {
      {{"--log-format=xml"}, " setUpLogging \xE2\x96\xB6 CRITIC 001 Invalid log format: xml (text or json)\n"},
      {{"--log-format", "JSON"}, " setUpLogging \xE2\x96\xB6 CRITIC 001 Invalid log format: JSON (text or json)\n"},
      {{"--log-level=verbose"},
       " setUpLogging \xE2\x96\xB6 CRITIC 001 Invalid log level: verbose (error, warning, info or debug)\n"},
      {{"--log-level", "critical\x1b[2J"},
       " setUpLogging \xE2\x96\xB6 CRITIC 001 Invalid log level: critical\\x1b[2J (error, warning, info or debug)\n"},
  };
  SessionCloud cloud(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.flags));
    Client client(cloud, c.flags);
    EXPECT_EQ(client.process->Wait(kPatience), 1);
    const std::string log = client.log();
    ASSERT_GE(log.size(), 12u);
    EXPECT_EQ(log.substr(12), c.line);
    EXPECT_EQ(client.process->Stdout(), "");
  }
  EXPECT_TRUE(cloud.service->TunnelIds().empty());

  // In JSON, once the format reads.
  Client client(cloud, {"--log-format=json", "--log-level=loud"});
  EXPECT_EQ(client.process->Wait(kPatience), 1);
  const auto records = jsonLines(client.log());
  ASSERT_EQ(records.size(), 1u) << client.log();
  EXPECT_EQ(text(records[0], "level"), "critical");
  EXPECT_EQ(text(records[0], "msg"), "Invalid log level: loud (error, warning, info or debug)");
}

// A log file that cannot be created is named in one warning line; the
// start goes on and succeeds.
TEST(LogSettings, ALogFileThatCannotBeCreatedIsOneWarningLine) {
  SessionCloud cloud(1);
  testsupport::TempDir files;
  const std::string logFile = (files / "no-such-folder" / "client.log").string();
  Client client(cloud, {"--logfile", logFile});
  EXPECT_EQ(client.process->Wait(kPatience), 0) << client.log();
  const std::regex line("[0-9:.]{12} InitLogger \xE2\x96\xB6 WARNIN 001 Can't create log file " + logFile +
                        ", logging to standard error only\n");
  EXPECT_TRUE(std::regex_match(client.log(), line)) << client.log();
  EXPECT_EQ(client.process->Stdout(), cloud.service->TunnelIds().at(0) + "\n");
}

std::optional<long> pidIn(const fs::path& file) {
  std::ifstream in(file);
  long pid = 0;
  std::string rest;
  if (!(in >> pid) || pid <= 0) return std::nullopt;
  // One number and its line feed, nothing else.
  if (testsupport::readFile(file) != std::to_string(pid) + "\n") return std::nullopt;
  return pid;
}

bool gone(const fs::path& file) {
  return testsupport::eventually([&] { return !fs::exists(file); }, kPatience);
}

TEST(PidFile, TheForegroundProcessWritesItAndRemovesItOnACleanStop) {
  SessionCloud cloud(1);
  testsupport::TempDir files;
  const fs::path pidFile = files / "vantrel.pid";
  Client client(cloud, {"-f", "--pidfile", pidFile.string()});
  ASSERT_GT(nodePort(client), 0) << client.log();
  EXPECT_EQ(pidIn(pidFile), client.process->pid());
  EXPECT_EQ(fs::status(pidFile).permissions() & (fs::perms::group_write | fs::perms::others_write), fs::perms::none);
  // Nothing else is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(files.path()), fs::directory_iterator()), 1);
  ::kill(client.process->pid(), SIGTERM);
  EXPECT_EQ(client.process->Wait(kPatience), 0) << client.log();
  EXPECT_FALSE(fs::exists(pidFile));
}

TEST(PidFile, TheBackgroundCopyWritesItsOwnAndAStopRemovesIt) {
  SessionCloud cloud(1);
  testsupport::TempDir files;
  const fs::path pidFile = files / "vantrel.pid";
  // An older file of a client long gone is replaced.
  testsupport::writeFile(pidFile, "1\n");
  Client client(cloud, {"--pidfile=" + pidFile.string()});
  ASSERT_EQ(client.process->Wait(kPatience), 0) << client.log();
  const auto copies = client.copies();
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(pidIn(pidFile), copies[0]);

  // This client alone: others of the test run go on.
  const std::string tunnelId = client.process->Stdout().substr(0, client.process->Stdout().find('\n'));
  testsupport::Program stop(testsupport::Program::Options{{"vantrel-connect", "stop", "--tunnelid=" + tunnelId},
                                                          testsupport::buildPath("src/client/vantrel-connect"),
                                                          {},
                                                          client.dir.path()});
  EXPECT_EQ(stop.Wait(kPatience), 0) << stop.Stderr();
  EXPECT_TRUE(gone(pidFile)) << testsupport::readFile(pidFile);
  EXPECT_TRUE(testsupport::eventually([&] { return client.copies().empty(); }, kPatience));
}

// A start whose session would fail leaves no pid file; one that cannot be
// written ends the start before a session is opened.
TEST(PidFile, AFailedStartLeavesNoneAndAnUnwritableOneIsRefused) {
  SessionCloud cloud(1);
  testsupport::TempDir files;
  const fs::path pidFile = files / "vantrel.pid";
  {
    cloud.nodes[0]->Stop();
    Client client(cloud, {"-f", "--pidfile", pidFile.string()});
    EXPECT_EQ(client.process->Wait(kPatience), 255) << client.log();
    EXPECT_FALSE(fs::exists(pidFile));
  }
  // A node that is no file is never replaced: as root, "/dev/null" would be.
  const fs::path fifo = files / "fifo.pid";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string unwritable[] = {(files / "no-such-folder" / "vantrel.pid").string(), files.path().string(),
                                    fifo.string()};
  for (const std::string& path : unwritable) {
    for (const char* mode : {"-f", "--no-foreground"}) {
      SCOPED_TRACE(path + " " + mode);
      Client client(cloud, {mode, "--pidfile", path});
      EXPECT_EQ(client.process->Wait(kPatience), 1) << client.log();
      const std::regex line("[0-9:.]{12} setUpPidFile \xE2\x96\xB6 CRITIC 001 Can't write pid file " + path +
                            ": [^\n]+\n");
      EXPECT_TRUE(std::regex_match(client.log(), line)) << client.log();
    }
  }
  EXPECT_EQ(cloud.service->TunnelIds().size(), 1u);  // the failed start's alone
}

// On a full disk the process that hands the session off finds out, not
// the copy after a session was opened.
TEST(PidFile, OnAFullDiskTheStartEndsBeforeASession) {
  testsupport::TempDir disk;
  if (::mount("tmpfs", disk.path().c_str(), "tmpfs", 0, "size=4k") != 0) {
    GTEST_SKIP() << "mounting a small tmpfs needs root: " << std::strerror(errno);
  }
  struct Unmount {
    const fs::path& at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{disk.path()};
  testsupport::writeFile(disk / "filler", std::string(4096, 'x'));
  SessionCloud cloud(1);
  const std::string path = (disk / "vantrel.pid").string();
  for (const char* mode : {"-f", "--no-foreground"}) {
    SCOPED_TRACE(mode);
    Client client(cloud, {mode, "--pidfile", path});
    EXPECT_EQ(client.process->Wait(kPatience), 1) << client.log();
    EXPECT_NE(client.log().find("CRITIC 001 Can't write pid file " + path + ": "), std::string::npos) << client.log();
  }
  EXPECT_TRUE(cloud.service->TunnelIds().empty());
}

// A link is replaced by the file, never the file it names.
TEST(PidFile, ALinkToAnotherFileLeavesThatFileAlone) {
  SessionCloud cloud(1);
  testsupport::TempDir files;
  const fs::path other = files / "notes.txt";
  const fs::path pidFile = files / "vantrel.pid";
  testsupport::writeFile(other, "keep me\n");
  fs::create_symlink(other, pidFile);
  Client client(cloud, {"-f", "--pidfile", pidFile.string()});
  ASSERT_GT(nodePort(client), 0) << client.log();
  EXPECT_EQ(pidIn(pidFile), client.process->pid());
  ::kill(client.process->pid(), SIGTERM);
  EXPECT_EQ(client.process->Wait(kPatience), 0) << client.log();
  EXPECT_EQ(testsupport::readFile(other), "keep me\n");
}

}  // namespace
}  // namespace sessiontest
