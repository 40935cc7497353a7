#pragma once

// One record as a line of the log, in either of its formats: the fixed text
// line people read, or a JSON object a log shipper parses.

#include <chrono>
#include <ctime>
#include <span>
#include <string>
#include <string_view>

#include "kelvologging/values.h"

namespace kelvologging {

enum class Level : int { Critical = 0, Error = 1, Warning = 2, Notice = 3, Info = 4, Debug = 5 };

enum class LogFormat { Text, Json };

// The level's name as printed: its upper-case name cut to six characters.
std::string_view levelName(Level level);
// Its full lower-case name ("warning"), as JSON lines and --log-level name it.
std::string_view levelWord(Level level);

struct Record {
  std::chrono::system_clock::time_point time;
  Level level;
  std::string_view function;
  unsigned long long sequence;
  // Text lines: outside text in it already escaped. JSON lines: as it came,
  // the JSON string escapes make it safe.
  std::string_view message;
  // The values the message was made from, for JSON lines; none for a
  // record made from a text alone.
  std::span<const FormatArg> values;
};

// "09:15:02.417 launchTunnels ▶ DEBUG 01f Starting up channel on 8080\n"
std::string textLine(const Record& record);

// {"time":"2027-01-04T07:10:00.123+00:00","level":"debug","module":"KelvoLogger",
//  "function":"launchTunnels","seq":31,"msg":"...","values":[...]} and a line feed.
std::string jsonLine(const Record& record);

// RFC 3339 with milliseconds and the zone offset of the local time, from the
// same moment's local and UTC calendar fields: "2027-01-04T08:10:00.123+01:00".
std::string rfc3339Time(const std::tm& local, const std::tm& utc, int milliseconds);

}  // namespace kelvologging
