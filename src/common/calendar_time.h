#pragma once

// The calendar fields of a moment. The C library's thread-safe forms differ
// by platform (localtime_r/gmtime_r, localtime_s/gmtime_s), so they sit
// behind these two functions.

#include <ctime>

namespace common {

// In the system's time zone.
std::tm localCalendarTime(std::time_t moment);
// In UTC.
std::tm utcCalendarTime(std::time_t moment);

}  // namespace common
