/*
 * Computes poll times from the last poll's start and the current interval: Due() and NextLook()
 * read them, PollStarted() and PollEnded() move them.
 */
#include "service/init/zeebe/poll_schedule.h"

#include <algorithm>

#include "service/init/zeebe/rpc.h"

namespace ostrel::init::zeebe {

// last_poll_ is set one stream interval back, which makes the first poll due at once even with
// streams open.
PollSchedule::PollSchedule(std::chrono::milliseconds poll_interval, const Backoff& backoff,
                           Clock::time_point now)
    : poll_interval_(poll_interval),
      stream_interval_(std::max(poll_interval, kStreamPollInterval)),
      backoff_(backoff),
      rng_(std::random_device{}()),
      interval_(poll_interval),
      last_poll_(now - stream_interval_) {}

std::chrono::milliseconds PollSchedule::StreamingInterval() const {
  return std::max(interval_, stream_interval_);
}

// Without streams every look may poll; the pace then comes from NextLook().
bool PollSchedule::Due(Clock::time_point now, bool streams_bring_jobs) const {
  return !streams_bring_jobs || now >= last_poll_ + StreamingInterval();
}

PollSchedule::Clock::time_point PollSchedule::NextLook(Clock::time_point now,
                                                       bool streams_bring_jobs) const {
  // For example, with a 100ms interval and a poll at 0 s, a look at 1 s gives 1.1 s, or 5 s while
  // streaming.
  const auto next = now + interval_;
  return streams_bring_jobs ? std::max(next, last_poll_ + StreamingInterval()) : next;
}

void PollSchedule::PollEnded(bool answered) {
  interval_ = answered ? poll_interval_ : NextBackoff(backoff_, interval_, rng_);
}

}  // namespace ostrel::init::zeebe
