/*
 * Uses the reentrant POSIX calls, which fill the caller's fields instead of a shared buffer.
 */
#include "common/calendar_time.h"

namespace common {

std::tm localCalendarTime(std::time_t moment) {
  std::tm fields{};
  localtime_r(&moment, &fields);
  return fields;
}

std::tm utcCalendarTime(std::time_t moment) {
  std::tm fields{};
  gmtime_r(&moment, &fields);
  return fields;
}

}  // namespace common
