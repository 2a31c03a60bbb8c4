// When a job worker's next poll is due: the poll interval, the back-off after failed polls, and
// the slower pace while job streams bring the jobs. Not part of the public interface.
//
// After a failed poll the interval grows exponentially (with jitter) up to the back-off maximum;
// the first successful poll brings it back to the poll interval.
//
// While a stream is open, jobs come through it as they are created, and a poll only fetches what
// it did not bring: jobs that were waiting before it opened, that came back after a time-out or a
// failure, or that the gateway kept for polling while the stream had no free slot to read into.
// Those have already waited (a time-out, a retry back-off), so a poll is then due every
// kStreamPollInterval (or the poll interval, if longer) rather than at every tick. When jobs may be
// piling up for polling (JobsInHand::Backlog) the streams do not bring them all, and the pace is
// that of a worker without streams.
//
// Thread-safety: a plain value; the worker guards it with its lock.
#pragma once

#include <chrono>
#include <random>

#include "service/init/zeebe/zeebe.h"

namespace ostrel::init::zeebe {

inline constexpr std::chrono::milliseconds kStreamPollInterval = std::chrono::seconds(5);

class PollSchedule {
 public:
  using Clock = std::chrono::steady_clock;

  // The first poll is due at now.
  PollSchedule(std::chrono::milliseconds poll_interval, const Backoff& backoff,
               Clock::time_point now);

  // Whether a poll is due at now; streams_bring_jobs: JobsInHand::StreamsBringJobs.
  bool Due(Clock::time_point now, bool streams_bring_jobs) const;
  // When to look at the poll again, after a look at now that started none: at the next tick, and
  // while the streams bring the jobs not before the stream's poll interval is up.
  Clock::time_point NextLook(Clock::time_point now, bool streams_bring_jobs) const;

  void PollStarted(Clock::time_point now) { last_poll_ = now; }
  // The poll has ended: answered, the interval is the poll interval again; failed, it backs off.
  void PollEnded(bool answered);

  std::chrono::milliseconds Interval() const { return interval_; }

 private:
  // The pace while the streams bring the jobs.
  std::chrono::milliseconds StreamingInterval() const;

  const std::chrono::milliseconds poll_interval_;
  const std::chrono::milliseconds stream_interval_;
  const Backoff backoff_;
  std::mt19937 rng_;
  std::chrono::milliseconds interval_;  // poll_interval_, grown after failures
  Clock::time_point last_poll_;         // the last poll's start
};

}  // namespace ostrel::init::zeebe
