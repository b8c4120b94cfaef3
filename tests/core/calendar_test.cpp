// The calendar arithmetic dates are read and written with: known days, every day of eight
// centuries there and back, the ends of the range, and which days a month has.
#include "core/calendar.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace ipaprobe {

namespace {

// Each row is checked in both directions. Day 0 is 1970-01-01, so earlier dates count down from
// -1. Year 0 exists and is a leap year: its 29 February is day -719469 and its 1 March day
// -719468, and 1 March of year -400 lies exactly 146,097 days before that.
TEST(Calendar, KnownDays) {
  const struct {
    std::int64_t year;
    unsigned month, day;
    std::int64_t days;
  } cases[] = {
      {1970, 1, 1, 0},       {1969, 12, 31, -1},   {2000, 2, 29, 11016},    {2000, 3, 1, 11017},
      {2001, 1, 1, 11323},   {1900, 3, 1, -25508}, {0, 3, 1, -719468},      {0, 2, 29, -719469},
      {-1, 12, 31, -719529}, {1, 1, 1, -719162},   {9999, 12, 31, 2932896}, {-400, 3, 1, -865565},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(core::days_from_civil(c.year, c.month, c.day), c.days) << c.year << "-" << c.month;
    const core::CivilDate civil = core::civil_from_days(c.days);
    EXPECT_EQ(civil.year, c.year) << c.days;
    EXPECT_EQ(civil.month, c.month) << c.days;
    EXPECT_EQ(civil.day, c.day) << c.days;
  }
}

// Each day follows the one before: the next day of the month, or the first of the next month.
TEST(Calendar, EveryDayOfEightCenturiesGoesThereAndBack) {
  // The day before the loop's first, so that the first pass has a predecessor to compare with.
  core::CivilDate previous = core::civil_from_days(-146097 - 1);
  // 146,097 days make 400 Gregorian years, so the walk runs from 1570-01-01 to 2369-12-31 and
  // crosses day 0 in the middle.
  for (std::int64_t days = -146097; days < 146097; ++days) {
    const core::CivilDate civil = core::civil_from_days(days);
    ASSERT_TRUE(core::is_valid_civil(civil.year, civil.month, civil.day)) << days;
    ASSERT_EQ(core::days_from_civil(civil.year, civil.month, civil.day), days);
    const bool next_day = civil.year == previous.year && civil.month == previous.month &&
                          civil.day == previous.day + 1;
    // Day 1 is accepted only when the previous month has no further day: after 1900-02-28 the
    // check asks for 1900-02-29, which is not valid, so 1 March may follow.
    const bool next_month =
        civil.day == 1 && !core::is_valid_civil(previous.year, previous.month, previous.day + 1);
    ASSERT_TRUE(next_day || next_month) << days;
    previous = civil;
  }
}

TEST(Calendar, TheEndsOfSixtyFourBitSeconds) {
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  // Rounding toward negative infinity keeps the remainder a time of day: kMin gives day
  // -106751991167301 and second 30592, where truncation would give a negative remainder.
  const core::FloorDivision low = core::floor_divide(kMin, 86400);
  const core::FloorDivision high = core::floor_divide(kMax, 86400);
  EXPECT_GE(low.remainder, 0);
  EXPECT_LT(high.remainder, 86400);
  const core::CivilDate first = core::civil_from_days(low.quotient);
  const core::CivilDate last = core::civil_from_days(high.quotient);
  EXPECT_EQ(first.year, -292277022657);
  EXPECT_EQ(first.month, 1u);
  EXPECT_EQ(first.day, 27u);
  EXPECT_EQ(last.year, 292277026596);
  EXPECT_EQ(last.month, 12u);
  EXPECT_EQ(last.day, 4u);
  EXPECT_EQ(core::days_from_civil(last.year, last.month, last.day), high.quotient);
  // One second before the epoch is the last second of the day before, not second -1 of day 0.
  EXPECT_EQ(core::floor_divide(-1, 86400).quotient, -1);
  EXPECT_EQ(core::floor_divide(-1, 86400).remainder, 86399);
}

// The leap rule holds for negative years too: -4 has a 29 February and -100 has none. Day 0, month
// 0 and month 13 are refused rather than carried into a neighbour.
TEST(Calendar, DaysOfEachMonth) {
  const struct {
    std::int64_t year;
    unsigned month, day;
    bool valid;
  } cases[] = {
      {2023, 2, 28, true},  {2023, 2, 29, false}, {2024, 2, 29, true},  {1900, 2, 29, false},
      {2000, 2, 29, true},  {-4, 2, 29, true},    {-100, 2, 29, false}, {2024, 4, 30, true},
      {2024, 4, 31, false}, {2024, 12, 31, true}, {2024, 1, 0, false},  {2024, 0, 1, false},
      {2024, 13, 1, false}, {2024, 1, 32, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(core::is_valid_civil(c.year, c.month, c.day), c.valid)
        << c.year << "-" << c.month << "-" << c.day;
  }
}

}  // namespace

}  // namespace ipaprobe
