// Wakes an epoll loop when the next held packet is due.
#pragma once

#include <optional>
#include <string>

#include "held_packets.h"

namespace delay {

// A timerfd on CLOCK_MONOTONIC, set to an absolute time so a late wake never
// pushes the next one further out.
class ReleaseTimer {
 public:
  ReleaseTimer();
  ~ReleaseTimer();
  ReleaseTimer(const ReleaseTimer&) = delete;
  ReleaseTimer& operator=(const ReleaseTimer&) = delete;

  int fd() const { return fd_; }
  // Fires at `when`, or never; setting the time already set costs no call.
  void arm(std::optional<Clock::time_point> when);
  // Takes the expiry after a wake, so the fd is quiet again.
  void acknowledge();

 private:
  int fd_;
  std::optional<Clock::time_point> armed_;
};

// Half a round trip given in milliseconds ("20", "0.5"); nullopt when the
// text is not a number of zero or more.
std::optional<Clock::duration> halfRoundTrip(const std::string& milliseconds);

}  // namespace delay
