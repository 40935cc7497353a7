#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <algorithm>
#include <functional>
#include <regex>
#include <string>

#include "common/error.h"
#include "kelvologging/log_line.h"
#include "kelvologging/logger.h"
#include "support/temp_dir.h"

namespace kelvologging {
namespace {

using testsupport::readFile;
using testsupport::TempDir;

// A JSON logger whose console is a file the test reads back.
class JsonLoggerTest : public ::testing::Test {
 protected:
  JsonLoggerTest()
      : consolePath(dir / "console"),
        consoleFd(::open(consolePath.string().c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644)),
        log(consoleFd) {
    log.SetFormat(LogFormat::Json);
  }
  ~JsonLoggerTest() override { ::close(consoleFd); }

  std::string console() const { return readFile(consolePath); }

  // Every line parsed back; a line that is no JSON object fails the test.
  std::vector<boost::json::object> records() const {
    std::vector<boost::json::object> parsed;
    const std::string text = console();
    EXPECT_TRUE(text.empty() || text.ends_with('\n')) << text;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      const std::string line = text.substr(start, end - start);
      // Boost.JSON refuses invalid UTF-8 by default: this checks that too.
      boost::system::error_code error;
      const boost::json::value value = boost::json::parse(line, error);
      EXPECT_FALSE(error) << error.message() << " in " << line;
      EXPECT_TRUE(value.is_object()) << line;
      if (!error && value.is_object()) parsed.push_back(value.as_object());
      // No control byte reaches the console, nor DEL.
      EXPECT_TRUE(std::none_of(line.begin(), line.end(), [](char c) {
        return static_cast<unsigned char>(c) < 0x20 || c == '\x7f';
      })) << line;
    }
    return parsed;
  }

  TempDir dir;
  std::filesystem::path consolePath;
  int consoleFd;
  Logger log;
};

void issueFromNamedFunction(Logger& log) { log.Debug("Starting up channel on", 8080, "[192.0.2.10:443]"); }

TEST_F(JsonLoggerTest, ARecordIsOneObjectWithTimeLevelModuleFunctionSequenceAndMessage) {
  issueFromNamedFunction(log);
  const auto lines = records();
  ASSERT_EQ(lines.size(), 1u) << console();
  const auto& record = lines[0];
  const std::regex time(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d)");
  EXPECT_TRUE(std::regex_match(std::string(record.at("time").as_string()), time)) << record;
  EXPECT_EQ(record.at("level").as_string(), "debug");
  EXPECT_EQ(record.at("module").as_string(), "KelvoLogger");
  EXPECT_EQ(record.at("function").as_string(), "issueFromNamedFunction");
  EXPECT_EQ(record.at("seq").as_int64(), 1);
  EXPECT_EQ(record.at("msg").as_string(), "Starting up channel on 8080 [192.0.2.10:443]");
  EXPECT_EQ(boost::json::serialize(record.at("values")), R"([8080,"[192.0.2.10:443]"])");
}

// Each way the program makes a record, with the message and the values the
// line must carry.
TEST_F(JsonLoggerTest, EachKindOfRecord) {
  struct Case {
    const char* kind;
    std::function<void(Logger&)> make;
    const char* level;
    std::string msg;
    const char* values;  // serialized, or none
  };
  const std::vector<std::string> hosts{"a", "b"};
  const Case cases[] = {
      {"text alone", [](Logger& l) { l.Info("Proxy logging enabled!"); }, "info", "Proxy logging enabled!", nullptr},
      {"list of values",
       [&](Logger& l) { l.Error("Can't start:", common::Error("refused"), common::Error(), hosts, 42, true); },
       "error", "Can't start: refused <nil> [a b] 42 true", R"(["refused","<nil>","[a b]",42,true])"},
      {"format", [](Logger& l) { l.Infof("[%03d] INFO: %s connected=%t", 7, "GET http://x/", false); }, "info",
       "[007] INFO: GET http://x/ connected=false", R"([7,"GET http://x/",false])"},
      {"in a named function", [](Logger& l) { l.writeAs(Level::Warning, "InitLogger", "Can't create log file"); },
       "warning", "Can't create log file", nullptr},
      {"critical", [](Logger& l) { l.Critical("No more nodes left, terminating..."); }, "critical",
       "No more nodes left, terminating...", nullptr},
      // The line feed that ends a text line is not part of the message.
      {"ending in a line feed", [](Logger& l) { l.Infof("[%03d] WARN: %s\n", 1, "gone"); }, "info",
       "[001] WARN: gone", R"([1,"gone"])"},
      // The background copy's log, shown back by the foreground: one record.
      {"a dumped log", [](Logger& l) { l.Error("09:15:02.417 doStart \xE2\x96\xB6 INFO 001 a\n{\"seq\":2}\n"); },
       "error", "09:15:02.417 doStart \xE2\x96\xB6 INFO 001 a\n{\"seq\":2}", nullptr},
  };
  for (const Case& c : cases) c.make(log);
  const auto lines = records();
  ASSERT_EQ(lines.size(), std::size(cases)) << console();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(cases[i].kind);
    EXPECT_EQ(lines[i].at("level").as_string(), cases[i].level);
    EXPECT_EQ(lines[i].at("msg").as_string(), cases[i].msg);
    EXPECT_EQ(lines[i].at("seq").as_int64(), static_cast<std::int64_t>(i + 1));
    if (cases[i].values == nullptr) {
      EXPECT_FALSE(lines[i].contains("values")) << lines[i];
    } else {
      EXPECT_EQ(boost::json::serialize(lines[i].at("values")), cases[i].values);
    }
  }
  EXPECT_EQ(lines[3].at("function").as_string(), "InitLogger");
}

// What a device, a service or a proxy sends arrives as it was meant, minus
// what is no text: each invalid UTF-8 byte reads as U+FFFD.
TEST_F(JsonLoggerTest, OutsideTextComesBackWhole) {
  struct Case {
    std::string sent;
    std::string read;
  };
  const Case cases[] = {
      {"GET http://x/\r\n{\"level\":\"info\"} \"quoted\" back\\slash", ""},
      {std::string("nul\0bell\a esc\x1b[2J del\x7f", 21), ""},
      {"nel\xC2\x85 csi\xC2\x9b ls\xE2\x80\xA8 ps\xE2\x80\xA9 <b>&amp;", ""},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", ""},
      {"stray \xFF cut \xE2\x96 overlong \xC0\xAF surrogate \xED\xA0\x80",
       "stray \xEF\xBF\xBD cut \xEF\xBF\xBD\xEF\xBF\xBD overlong \xEF\xBF\xBD\xEF\xBF\xBD surrogate "
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    log.Info("value:", c.sent);
    log.Infof("format: %s", c.sent);
    log.writeAs(Level::Error, "StartSession", c.sent);
  }
  const auto lines = records();
  ASSERT_EQ(lines.size(), 3 * std::size(cases)) << console();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const std::string read = cases[i].read.empty() ? cases[i].sent : cases[i].read;
    SCOPED_TRACE(read);
    EXPECT_EQ(lines[3 * i].at("msg").as_string(), "value: " + read);
    EXPECT_EQ(lines[3 * i].at("values").as_array().at(0).as_string(), read);
    EXPECT_EQ(lines[3 * i + 1].at("msg").as_string(), "format: " + read);
    EXPECT_EQ(lines[3 * i + 2].at("msg").as_string(), read);
  }
}

TEST_F(JsonLoggerTest, FileGetsTheSameLines) {
  const auto path = dir / "client.log";
  log.Init(path.string());
  log.Info("hello", 1);
  EXPECT_EQ(readFile(path), console());
  EXPECT_EQ(records().size(), 1u);
}

TEST_F(JsonLoggerTest, AFileThatCannotBeCreatedIsOneWarningRecord) {
  log.Init((dir / "missing" / "client.log").string());
  const auto lines = records();
  ASSERT_EQ(lines.size(), 1u) << console();
  EXPECT_EQ(lines[0].at("level").as_string(), "warning");
  EXPECT_NE(std::string(lines[0].at("msg").as_string()).find("Can't create log file"), std::string::npos);
}

TEST(Rfc3339Time, DateTimeMillisecondsAndTheZoneOffset) {
  struct Case {
    std::tm local;
    std::tm utc;
    int millis;
    const char* text;
  };
  // tm: seconds, minutes, hours, day, month from 0, years from 1900.
  const auto at = [](int year, int month, int day, int hour, int minute, int second) {
    std::tm fields{};
    fields.tm_year = year - 1900;
    fields.tm_mon = month - 1;
    fields.tm_mday = day;
    fields.tm_hour = hour;
    fields.tm_min = minute;
    fields.tm_sec = second;
    return fields;
  };
  const Case cases[] = {
      {at(2027, 1, 4, 7, 10, 0), at(2027, 1, 4, 7, 10, 0), 123, "2027-01-04T07:10:00.123+00:00"},
      {at(2027, 1, 4, 8, 10, 0), at(2027, 1, 4, 7, 10, 0), 5, "2027-01-04T08:10:00.005+01:00"},
      // Across the end of a year, and a zone behind UTC.
      {at(2027, 1, 1, 0, 30, 59), at(2026, 12, 31, 23, 30, 59), 999, "2027-01-01T00:30:59.999+01:00"},
      {at(2026, 12, 31, 19, 10, 0), at(2027, 1, 1, 0, 10, 0), 0, "2026-12-31T19:10:00.000-05:00"},
      // Quarter hours, and a leap day.
      {at(2028, 3, 1, 5, 40, 0), at(2028, 2, 29, 23, 55, 0), 0, "2028-03-01T05:40:00.000+05:45"},
      {at(2027, 6, 30, 23, 0, 0), at(2027, 7, 1, 9, 30, 0), 0, "2027-06-30T23:00:00.000-10:30"},
  };
  for (const Case& c : cases) EXPECT_EQ(rfc3339Time(c.local, c.utc, c.millis), c.text);
}

}  // namespace
}  // namespace kelvologging
