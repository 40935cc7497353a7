#include "common/calendar_time.h"

namespace common {

// The C runtime's forms take the result first.
std::tm localCalendarTime(std::time_t moment) {
  std::tm fields{};
  localtime_s(&fields, &moment);
  return fields;
}

std::tm utcCalendarTime(std::time_t moment) {
  std::tm fields{};
  gmtime_s(&fields, &moment);
  return fields;
}

}  // namespace common
