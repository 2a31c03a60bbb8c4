// The pace of a job worker's polls as a plain value, on a clock the test sets.
#include "service/init/zeebe/poll_schedule.h"

#include <gtest/gtest.h>

namespace ostrel::init::zeebe {
namespace {

using std::chrono::milliseconds;
using Clock = PollSchedule::Clock;

// No jitter, so the tests can compare intervals for equality.
const Backoff kBackoff{.Min = milliseconds(50), .Max = milliseconds(400), .Factor = 2, .Jitter = 0};
const Clock::time_point kStart = Clock::time_point() + std::chrono::hours(1);

TEST(PollSchedule, PollsAtTheIntervalWithoutStreamsAndAtTheStreamIntervalWithThem) {
  PollSchedule schedule(milliseconds(100), kBackoff, kStart);
  EXPECT_TRUE(schedule.Due(kStart, false));
  EXPECT_TRUE(schedule.Due(kStart, true));  // the first poll fetches what waited before
  schedule.PollStarted(kStart);
  // True stands for a poll that was answered, which leaves the interval at its normal 100 ms.
  schedule.PollEnded(true);
  struct Case {
    milliseconds after;
    bool streams_bring_jobs;
    bool due;
    milliseconds next_look;  // from kStart + after
  };
  // Without streams a poll is due at once, even right after the last one: the pace comes from the
  // next look, 100 ms on. With streams a poll waits for the stream interval since the last start.
  // The third row shows that the next look is never closer than the normal interval, even with 1
  // ms left to wait.
  for (const Case& c : {
           Case{milliseconds(0), false, true, milliseconds(100)},
           Case{milliseconds(0), true, false, kStreamPollInterval},
           Case{kStreamPollInterval - milliseconds(1), true, false, milliseconds(100)},
           Case{kStreamPollInterval, true, true, milliseconds(100)},
       }) {
    const Clock::time_point now = kStart + c.after;
    EXPECT_EQ(schedule.Due(now, c.streams_bring_jobs), c.due) << c.after.count();
    EXPECT_EQ(schedule.NextLook(now, c.streams_bring_jobs) - now, c.next_look) << c.after.count();
  }
}

TEST(PollSchedule, FailedPollsBackOffUpToTheMaximumAndAnAnswerResets) {
  PollSchedule schedule(milliseconds(100), kBackoff, kStart);
  // The interval doubles from the normal 100 ms: 200, then 400, then 400 again, because 800 would
  // pass the maximum.
  for (const milliseconds expected : {milliseconds(200), milliseconds(400), milliseconds(400)}) {
    schedule.PollEnded(false);
    EXPECT_EQ(schedule.Interval(), expected);
    EXPECT_EQ(schedule.NextLook(kStart, false), kStart + expected);
  }
  schedule.PollEnded(true);
  // An answer goes back to the normal interval, not to the back-off's minimum of 50 ms.
  EXPECT_EQ(schedule.Interval(), milliseconds(100));
}

TEST(PollSchedule, AnIntervalLongerThanTheStreamsSetsTheirPaceToo) {
  // With streams the longer of the two intervals counts. After one stream interval a poll is still
  // not due; after two, which is the normal interval here, it is.
  const milliseconds interval = kStreamPollInterval * 2;
  PollSchedule schedule(interval, kBackoff, kStart);
  schedule.PollStarted(kStart);
  EXPECT_FALSE(schedule.Due(kStart + kStreamPollInterval, true));
  EXPECT_TRUE(schedule.Due(kStart + interval, true));
}

}  // namespace
}  // namespace ostrel::init::zeebe
