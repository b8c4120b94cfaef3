// The proleptic Gregorian calendar in 64-bit day counts from 1970-01-01, as dates are read and
// written: days from a calendar date, a calendar date from days, and the division that splits
// seconds into days.
#pragma once

#include <cstdint>

namespace ipaprobe::core {

// Floor division and its remainder (0 to divisor - 1) for a positive divisor; no overflow
// anywhere in the int64 range.
struct FloorDivision {
  std::int64_t quotient;
  std::int64_t remainder;
};

constexpr FloorDivision floor_divide(std::int64_t value, std::int64_t divisor) {
  std::int64_t quotient = value / divisor;
  std::int64_t remainder = value % divisor;
  if (remainder < 0) {
    --quotient;
    remainder += divisor;
  }
  return {quotient, remainder};
}

struct CivilDate {
  std::int64_t year;
  unsigned month;  // 1 to 12
  unsigned day;    // 1 to 31
};

// Whether day is a day of that month in that year.
constexpr bool is_valid_civil(std::int64_t year, unsigned month, unsigned day) {
  if (month < 1 || month > 12 || day < 1) return false;
  constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  const unsigned last = month == 2 && leap ? 29 : kDays[month - 1];
  return day <= last;
}

// Howard Hinnant's days_from_civil: days since 1970-01-01 of a valid date. Years run from March,
// so that a leap day ends one; in 64 bits, so that every year a binary date reaches fits.
constexpr std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) {
  year -= month <= 2 ? 1 : 0;
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const auto year_of_era = static_cast<unsigned>(year - era * 400);
  const unsigned day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const unsigned day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + static_cast<std::int64_t>(day_of_era) - 719468;
}

// Howard Hinnant's civil_from_days, its inverse, exact for every day that int64 seconds reach
// (years of about +-292 billion).
constexpr CivilDate civil_from_days(std::int64_t days) {
  const std::int64_t shifted = days + 719468;  // from 0000-03-01
  const FloorDivision era = floor_divide(shifted, 146097);
  const auto day_of_era = static_cast<unsigned>(era.remainder);  // 0 to 146096
  const unsigned year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const unsigned day_of_year =
      day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const unsigned month_from_march = (5 * day_of_year + 2) / 153;  // 0 to 11
  const unsigned day = day_of_year - (153 * month_from_march + 2) / 5 + 1;
  const unsigned month = month_from_march < 10 ? month_from_march + 3 : month_from_march - 9;
  const std::int64_t year =
      era.quotient * 400 + static_cast<std::int64_t>(year_of_era) + (month <= 2 ? 1 : 0);
  return {year, month, day};
}

}  // namespace ipaprobe::core
