/*
 * Checks what a Logger prints: line layout, level names, record ids, rendering of values, escaping
 * and the copy kept in a file. The fixture gives each of its tests a new directory, descriptor and
 * Logger, so ids start again at 001 and the expected strings can spell them out. Records go
 * through the logger to the descriptor and are then read back by path. The function name is part
 * of a line, so small free functions serve as callers with known names. The last two tests need no
 * fixture: one ends its process, the other calls the name shortener directly.
 */
#include "kelvologging/logger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <regex>
#include <string>
#include <system_error>

#include "common/error.h"
#include "support/temp_dir.h"

namespace kelvologging {
namespace {

using testsupport::readFile;
using testsupport::TempDir;

// A logger whose console is a file the test reads back.
class LoggerTest : public ::testing::Test {
 protected:
  LoggerTest() : consolePath(dir / "console"), consoleFd(::open(consolePath.string().c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644)), log(consoleFd) {}
  ~LoggerTest() override { ::close(consoleFd); }

  // Opens the file anew by its path, so reading never moves the offset at which the logger writes
  // through consoleFd.
  std::string console() const { return readFile(consolePath); }

  // The order of these members matters, because they are initialised as declared: the path needs
  // the directory, the open needs the path, and the logger needs the descriptor.
  TempDir dir;
  std::filesystem::path consolePath;
  int consoleFd;
  Logger log;
};

// The name of this function is part of the expected line, so renaming it means changing the
// pattern too.
void issueFromNamedFunction(Logger& log) { log.Debug("Starting up channel on 8080 [192.0.2.10:443]"); }

TEST_F(LoggerTest, LineHasTimeFunctionMarkerLevelIdAndMessage) {
  issueFromNamedFunction(log);
  // In a raw string the \x escapes reach the regex engine, which matches the marker's three UTF-8
  // bytes one char at a time.
  std::regex line(R"(^\d\d:\d\d:\d\d\.\d{3} issueFromNamedFunction \xE2\x96\xB6 DEBUG 001 Starting up channel on 8080 \[192\.0\.2\.10:443\]\n$)");
  EXPECT_TRUE(std::regex_match(console(), line)) << console();
}

TEST_F(LoggerTest, LevelNamesAreCutToSixCharacters) {
  log.Critical("a");
  log.Error("b");
  log.Warning("c");
  log.Notice("d");
  log.Info("e");
  log.Debug("f");
  std::string out = console();
  // CRITICAL and WARNING lose their last letters, while NOTICE has exactly six and stays whole.
  // The leading blank and the line feed in each string pin down the whole end of the line.
  for (const char* expected : {" CRITIC 001 a\n", " ERROR 002 b\n", " WARNIN 003 c\n", " NOTICE 004 d\n",
                               " INFO 005 e\n", " DEBUG 006 f\n"}) {
    EXPECT_NE(out.find(expected), std::string::npos) << expected << " in " << out;
  }
}

TEST_F(LoggerTest, RecordsBelowThresholdAreNotWrittenAndTakeNoId) {
  // Level 4 lets Info through and stops Debug. The second Info gets 002, which shows that the
  // dropped record used up no number.
  log.SetLevel(4);
  log.Info("one");
  log.Debug("hidden");
  log.Info("two");
  std::string out = console();
  EXPECT_EQ(out.find("hidden"), std::string::npos);
  EXPECT_NE(out.find("INFO 001 one\n"), std::string::npos);
  EXPECT_NE(out.find("INFO 002 two\n"), std::string::npos);
}

TEST_F(LoggerTest, IdsAreLowerCaseHexPaddedToThreeDigits) {
  log.SetLevel(4);
  // Record 10 prints as 00a, 500 as 1f4 and 4096 as 1000: three digits are a minimum width, not a
  // limit.
  for (int i = 1; i <= 4096; ++i) log.Info("n");
  std::string out = console();
  EXPECT_NE(out.find(" 00a n\n"), std::string::npos);
  EXPECT_NE(out.find(" 1f4 n\n"), std::string::npos);
  EXPECT_NE(out.find(" 1000 n\n"), std::string::npos);
}

TEST_F(LoggerTest, ListValuesAreJoinedByOneBlank) {
  common::Error none;
  common::Error failure = "connection refused";
  std::vector<std::string> hosts{"a", "b"};
  // The text ends in a blank and joining adds another, hence the two blanks in the expected line.
  // An Error or error_code that holds no error prints as <nil>.
  log.Info("Session start failed, Can't read log file ", failure);
  log.Info("Can't start Vantrel Connect session: ", none);
  log.Info("list", hosts, 42, true);
  log.Info("code", std::make_error_code(std::errc::connection_refused), std::error_code());
  std::string out = console();
  EXPECT_NE(out.find("Session start failed, Can't read log file  connection refused\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Can't start Vantrel Connect session:  <nil>\n"), std::string::npos) << out;
  EXPECT_NE(out.find("list [a b] 42 true\n"), std::string::npos) << out;
  EXPECT_NE(out.find("code Connection refused <nil>\n"), std::string::npos) << out;
}

TEST_F(LoggerTest, FormatRecordsFillPlaceholders) {
  log.Infof("[%03d] INFO: %s", 7, "GET http://x/");
  log.Debugf("Registering %s in session with connected=%t", std::string("10.0.0.1:443"), false);
  std::string out = console();
  EXPECT_NE(out.find("[007] INFO: GET http://x/\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Registering 10.0.0.1:443 in session with connected=false\n"), std::string::npos) << out;
}

// Line feeds inside the literal are kept here, unlike those in the std::string and Error values of
// the next test.
TEST_F(LoggerTest, MessageEndingInLineFeedGetsNoSecondOne) {
  log.Info("dump:\nline one\nline two\n");
  EXPECT_TRUE(console().ends_with("dump:\nline one\nline two\n")) << console();
  EXPECT_FALSE(console().ends_with("\n\n"));
}

TEST_F(LoggerTest, OutsideTextInValuesCannotStartALineOfItsOwn) {
  const std::string forged = "refused\n09:15:02.417 doStart \xE2\x96\xB6 INFO 002 Session started\r\x1b[2K";
  log.Info("Can't start:", forged, common::Error(forged));
  log.Infof("[%03d] INFO: %s", 1, forged);
  // The raw parts hold a backslash and a letter where the input had a control byte. The marker
  // sits in an ordinary literal because its bytes must come through unchanged.
  const std::string escaped = R"(refused\n09:15:02.417 doStart )" "\xE2\x96\xB6" R"( INFO 002 Session started\r\x1b[2K)";
  std::string out = console();
  EXPECT_NE(out.find("INFO 001 Can't start: " + escaped + " " + escaped + "\n"), std::string::npos) << out;
  EXPECT_NE(out.find("INFO 002 [001] INFO: " + escaped + "\n"), std::string::npos) << out;
  // One line feed for each record. If the three forged values kept theirs, the count would be
  // five.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2) << out;
}

TEST_F(LoggerTest, FileGetsTheSameLinesAfterTruncation) {
  auto path = dir / "client.log";
  testsupport::writeFile(path, "an older log that must go\n");
  log.Init(path.string());
  log.Info("hello");
  // Init comes before the first record, so both outputs hold the same lines. Any rest of the older
  // log would break the equality.
  EXPECT_EQ(readFile(path), console());
  EXPECT_NE(console().find("hello"), std::string::npos);
}

TEST_F(LoggerTest, FileThatCannotBeCreatedLeavesConsoleLogging) {
  log.Init((dir / "missing" / "folder" / "client.log").string());
  log.Info("still here");
  EXPECT_NE(console().find("still here"), std::string::npos);
}

void tunnelCallback(Logger& log) {
  auto report = [&] { log.Info("from lambda"); };
  report();
}

// The record is made inside the lambda, so the lambda's part of the signature has to be cut off to
// leave the outer name, as in the launchTunnels row below.
TEST_F(LoggerTest, LambdaReportsItsEnclosingFunction) {
  tunnelCallback(log);
  EXPECT_NE(console().find(" tunnelCallback \xE2\x96\xB6 INFO"), std::string::npos) << console();
}

TEST(LoggerDeathTest, FatalWritesItsRecordAndExitsWithStatusOne) {
  // EXPECT_EXIT runs the statement in a child process and matches its standard error, which is why
  // this logger writes to descriptor 2.
  Logger log(2);
  EXPECT_EXIT(log.Fatal("Invalid bridge proxy IP: ", "localhost"), ::testing::ExitedWithCode(1),
              "CRITIC 001 Invalid bridge proxy IP:  localhost");
}

TEST(ShortFunctionName, StripsReturnTypeScopeAndParameters) {
  struct Case {
    const char* signature;
    const char* name;
  };
  // Cutting at the last "::" would not do: in the get row it lies in the bracketed part, in the
  // value row in a parameter type.
  for (auto [signature, name] : {
           Case{"void client::doStart()", "doStart"},
           Case{"int main(int, char**)", "main"},
           Case{"void ghostunnel::Tunnel::clientListen(int)", "clientListen"},
           Case{"client::launchTunnels()::<lambda(int)>", "launchTunnels"},
           Case{"std::string get(T) [with T = int; std::string = std::basic_string<char>]", "get"},
           Case{"const char* ns::name<int>::value(const std::vector<int>&)", "value"},
           Case{"std::vector<int>* ns::make()", "make"},
       }) {
    EXPECT_EQ(shortFunctionName(signature), name) << signature;
  }
}

}  // namespace
}  // namespace kelvologging
