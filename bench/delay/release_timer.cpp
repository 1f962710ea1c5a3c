/*
 * Turns a release time into one timerfd expiry. armed_ mirrors what the kernel was last given, so
 * after a wake acknowledge must run before arm, or a repeat of the same time would be skipped and
 * never fire.
 */
#include "release_timer.h"

#include <sys/timerfd.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>

namespace delay {

ReleaseTimer::ReleaseTimer() : fd_(timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC)) {}

ReleaseTimer::~ReleaseTimer() {
  if (fd_ >= 0) close(fd_);
}

void ReleaseTimer::arm(std::optional<Clock::time_point> when) {
  if (when == armed_) return;
  armed_ = when;
  itimerspec spec{};
  if (when) {
    const auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(when->time_since_epoch()).count();
    // A zero value would disarm: a time already past still fires at once.
    spec.it_value.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
    spec.it_value.tv_nsec = static_cast<long>(ns % 1'000'000'000);
    if (spec.it_value.tv_sec == 0 && spec.it_value.tv_nsec == 0) spec.it_value.tv_nsec = 1;
  }
  // Without a time, spec is still all zero, which disarms the timer.
  timerfd_settime(fd_, when ? TFD_TIMER_ABSTIME : 0, &spec, nullptr);
}

void ReleaseTimer::acknowledge() {
  std::uint64_t expirations = 0;
  [[maybe_unused]] ssize_t n = read(fd_, &expirations, sizeof expirations);
  armed_.reset();  // a one-shot timer that fired is no longer set
}

std::optional<Clock::duration> halfRoundTrip(const std::string& milliseconds) {
  char* end = nullptr;
  const double ms = std::strtod(milliseconds.c_str(), &end);
  // strtod stops at the first character it can't use, so "20ms" leaves end on the "m" and is
  // refused.
  if (milliseconds.empty() || *end != '\0' || !std::isfinite(ms) || ms < 0 || ms > 60'000) {
    return std::nullopt;
  }
  // Halved as a double, so "0.5" becomes 250 us rather than 0.
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::milli>(ms) /
                                                     2);
}

}  // namespace delay
