/*
 * Renders millisecond Unix timestamps with FormatTos and compares the whole text, after switching
 * the process time zone through TZ for each case and putting it back when the case ends.
 */
#include "pexil/api/api.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace pexil::api {
namespace {

// Sets TZ for one scope; POSIX TZ rules need no time zone database.
class ScopedTz {
 public:
  explicit ScopedTz(const char* tz) {
    // The text is copied because setenv may overwrite what getenv points to. An unset TZ stays
    // nullopt, so the destructor can tell it from an empty one.
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTz() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST(FormatTos, LocalTimeWithMillisecondsAndNumericOffset) {
  struct Case {
    const char* tz;
    std::int64_t millis;
    const char* want;
  };
  // POSIX counts offsets west of UTC as positive, so NST+3:30 is -03:30 and 14:07 becomes 10:37.
  // The last case, -1, must round down into the previous second to show .999.
  const Case cases[] = {
      {"UTC0", 1741529225123, "2025-03-09T14:07:05.123+00:00"},
      {"UTC0", 1751328000000, "2025-07-01T00:00:00.000+00:00"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", 1741529225123, "2025-03-09T15:07:05.123+01:00"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", 1751328000000, "2025-07-01T02:00:00.000+02:00"},
      {"NST+3:30", 1741529225123, "2025-03-09T10:37:05.123-03:30"},
      {"IST-5:30", 1751328000000, "2025-07-01T05:30:00.000+05:30"},
      {"UTC0", -1, "1969-12-31T23:59:59.999+00:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tz);
    ScopedTz tz(c.tz);
    EXPECT_EQ(FormatTos(c.millis), c.want);
  }
}

}  // namespace
}  // namespace pexil::api
