#include "kelvologging/log_line.h"

#include <array>
#include <cstdio>
#include <cstdlib>

#include "common/calendar_time.h"
#include "components/json_writer.h"

namespace kelvologging {

namespace {

struct Moment {
  std::tm local;
  int milliseconds;
};

Moment momentOf(std::chrono::system_clock::time_point time) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count() % 1000;
  return {common::localCalendarTime(seconds), static_cast<int>(millis < 0 ? millis + 1000 : millis)};
}

// Days since 1970-01-01 of a calendar date (proleptic Gregorian).
long long daysFromCivil(long long year, unsigned month, unsigned day) {
  year -= month <= 2;
  const long long era = (year >= 0 ? year : year - 399) / 400;
  const auto yearOfEra = static_cast<unsigned>(year - era * 400);
  const unsigned dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + static_cast<long long>(dayOfEra) - 719468;
}

long long secondsOf(const std::tm& fields) {
  const long long days = daysFromCivil(fields.tm_year + 1900LL, static_cast<unsigned>(fields.tm_mon + 1),
                                       static_cast<unsigned>(fields.tm_mday));
  return days * 86400 + fields.tm_hour * 3600LL + fields.tm_min * 60LL + fields.tm_sec;
}

void writeValue(components::json::Writer& out, const FormatArg& value) {
  if (value.flag) {
    out.boolean(*value.flag);
  } else if (value.integer) {
    out.integer(*value.integer);
  } else {
    out.string(value.text);
  }
}

}  // namespace

std::string_view levelName(Level level) {
  static constexpr std::array<std::string_view, 6> names{"CRITIC", "ERROR", "WARNIN", "NOTICE", "INFO", "DEBUG"};
  const auto index = static_cast<std::size_t>(level);
  return index < names.size() ? names[index] : "?";
}

std::string_view levelWord(Level level) {
  static constexpr std::array<std::string_view, 6> names{"critical", "error", "warning", "notice", "info", "debug"};
  const auto index = static_cast<std::size_t>(level);
  return index < names.size() ? names[index] : "?";
}

std::string rfc3339Time(const std::tm& local, const std::tm& utc, int milliseconds) {
  // Whole minutes: every zone in use is, and the form has no seconds.
  const long long offsetMinutes = (secondsOf(local) - secondsOf(utc)) / 60;
  const int magnitude = static_cast<int>(std::llabs(offsetMinutes) % (24 * 60));
  char text[96];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03d%c%02d:%02d", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, milliseconds,
                offsetMinutes < 0 ? '-' : '+', magnitude / 60, magnitude % 60);
  return text;
}

std::string textLine(const Record& record) {
  const Moment moment = momentOf(record.time);
  char prefix[40];
  std::snprintf(prefix, sizeof prefix, "%02d:%02d:%02d.%03d ", moment.local.tm_hour, moment.local.tm_min,
                moment.local.tm_sec, moment.milliseconds);
  char id[24];
  std::snprintf(id, sizeof id, "%03llx", record.sequence);

  std::string line = prefix;
  line.reserve(line.size() + record.function.size() + record.message.size() + 32);
  line += record.function;
  line += " \xE2\x96\xB6 ";
  line += levelName(record.level);
  line += ' ';
  line += id;
  line += ' ';
  line += record.message;
  if (line.back() != '\n') line += '\n';
  return line;
}

std::string jsonLine(const Record& record) {
  const Moment moment = momentOf(record.time);
  const std::tm utc = common::utcCalendarTime(std::chrono::system_clock::to_time_t(record.time));
  // The line feed that ends a text line is the end of the object here.
  std::string_view message = record.message;
  if (message.ends_with('\n')) message.remove_suffix(1);

  components::json::Writer out;
  out.beginObject()
      .field("time", rfc3339Time(moment.local, utc, moment.milliseconds))
      .field("level", levelWord(record.level))
      .field("module", "KelvoLogger")
      .field("function", record.function)
      .key("seq")
      .integer(static_cast<std::int64_t>(record.sequence))
      .field("msg", message);
  if (!record.values.empty()) {
    out.key("values").beginArray();
    for (const FormatArg& value : record.values) writeValue(out, value);
    out.endArray();
  }
  out.endObject();
  std::string line = std::move(out).str();
  line += '\n';
  return line;
}

}  // namespace kelvologging
