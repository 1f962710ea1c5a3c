/*
 * Pins how long ProbeSchedule waits after each probe result and whether that result is to be
 * reported. Each test plays its steps in order on one fresh schedule, because an answer depends on
 * the results before it.
 */
#include "forward/forward.h"

#include <gtest/gtest.h>

namespace {

using std::chrono::seconds;

// The first two fields are passed to next; wait, in seconds, and report must come back.
struct Step {
  bool reachable;
  bool recentUse;
  int wait;
  bool report;
};

void play(const std::vector<Step>& steps) {
  forward::ProbeSchedule s;
  int i = 0;
  for (const Step& want : steps) {
    const auto got = s.next(want.reachable, want.recentUse);
    EXPECT_EQ(got.wait, seconds(want.wait)) << "step " << i;
    EXPECT_EQ(got.report, want.report) << "step " << i;
    ++i;
  }
}

TEST(ProbeSchedule, FirstSuccessIsReportedThenConfirmedThenSlow) {
  // Recent use shortens the steady wait from 60 s to 20 s.
  play({{true, false, 3, true}, {true, false, 60, false}, {true, true, 20, false}});
}

TEST(ProbeSchedule, FirstFailureIsReportedAlthoughNothingChanged) {
  play({{false, false, 5, true}, {false, false, 10, false}});
}

TEST(ProbeSchedule, FailuresBackOffToFiveMinutes) {
  // Each failure doubles the wait, from 5 s up to 160 s; the next doubling, 320 s, is cut to 300
  // s.
  play({{false, false, 5, true},
        {false, false, 10, false},
        {false, false, 20, false},
        {false, false, 40, false},
        {false, false, 80, false},
        {false, false, 160, false},
        {false, false, 300, false},
        {false, false, 300, false}});
}

TEST(ProbeSchedule, OnlyASteadySuccessForgivesFailures) {
  // Alternating results keep growing the back-off: a single success is
  // confirmed after 3 s but the count stays.
  play({{true, false, 3, true},
        {true, false, 60, false},
        {false, false, 5, true},   // failures 0 -> 1
        {true, false, 3, true},    // confirmation, count kept
        {false, false, 10, true},  // 1 -> 2
        {true, false, 3, true},
        {false, false, 20, true},  // 2 -> 3
        {true, false, 3, true},
        {true, false, 60, false},  // steady: count reset
        {false, false, 5, true}});
}

}  // namespace
