#include "common/calendar_time.h"

#include <gtest/gtest.h>

namespace common {
namespace {

// The epoch, a leap day, the last second of a leap year and a century that
// is no leap year, past the 32-bit limit.
TEST(CalendarTime, UtcFieldsOfKnownMoments) {
  struct Case {
    std::time_t moment;
    int year, month, day, hour, minute, second, weekday, yearDay;
  };
  const Case cases[] = {
      {0, 1970, 1, 1, 0, 0, 0, 4, 0},
      {951827445, 2000, 2, 29, 12, 30, 45, 2, 59},
      {1735689599, 2024, 12, 31, 23, 59, 59, 2, 365},
      {4107542400, 2100, 3, 1, 0, 0, 0, 1, 59},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.moment);
    const std::tm fields = utcCalendarTime(c.moment);
    EXPECT_EQ(fields.tm_year + 1900, c.year);
    EXPECT_EQ(fields.tm_mon + 1, c.month);
    EXPECT_EQ(fields.tm_mday, c.day);
    EXPECT_EQ(fields.tm_hour, c.hour);
    EXPECT_EQ(fields.tm_min, c.minute);
    EXPECT_EQ(fields.tm_sec, c.second);
    EXPECT_EQ(fields.tm_wday, c.weekday);
    EXPECT_EQ(fields.tm_yday, c.yearDay);
  }
}

// Whatever the machine's time zone, the C library's own inverse leads back
// to the moment.
TEST(CalendarTime, LocalFieldsLeadBackToTheMoment) {
  for (std::time_t moment : {std::time_t{86400}, std::time_t{951827445}, std::time_t{1720000000}, std::time(nullptr)}) {
    std::tm fields = localCalendarTime(moment);
    EXPECT_EQ(std::mktime(&fields), moment) << moment;
  }
}

}  // namespace
}  // namespace common
