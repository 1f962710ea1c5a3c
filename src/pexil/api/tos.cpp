// The "tos" timestamp: local time with milliseconds and a numeric offset.
#include "pexil/api/api.h"

#include "base/clock.h"

#include <fmt/format.h>

#include <ctime>

namespace pexil::api {
namespace {

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's
// days_from_civil); lets the UTC offset be read from two broken-down times
// without timegm, which Windows lacks.
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

std::int64_t naiveSeconds(const std::tm& t) {
  return daysFromCivil(t.tm_year + 1900, static_cast<unsigned>(t.tm_mon + 1),
                       static_cast<unsigned>(t.tm_mday)) *
             86400 +
         t.tm_hour * 3600 + t.tm_min * 60 + t.tm_sec;
}

}  // namespace

std::string FormatTos(std::int64_t unixMillis) {
  std::int64_t secs = unixMillis / 1000;
  std::int64_t millis = unixMillis % 1000;
  if (millis < 0) {
    millis += 1000;
    secs -= 1;
  }
  const auto when = static_cast<std::time_t>(secs);
  const std::tm local = base::localTime(when);
  const std::tm utc = base::utcTime(when);
  const std::int64_t offsetMinutes = (naiveSeconds(local) - naiveSeconds(utc)) / 60;
  const char sign = offsetMinutes < 0 ? '-' : '+';
  const std::int64_t absMinutes = offsetMinutes < 0 ? -offsetMinutes : offsetMinutes;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}{}{:02}:{:02}", local.tm_year + 1900,
                     local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                     millis, sign, absMinutes / 60, absMinutes % 60);
}

}  // namespace pexil::api
