// The scheduler: runs jobs at fixed intervals ("@every <duration>") on threads it owns.
//
// Activation times follow the usual cron convention for intervals of a second or more: the
// interval is cut to whole seconds and each activation falls on a whole second, one interval
// after the previous activation (the first one interval after the job was added). Shorter
// intervals (tests use them) are taken as they are. Every job is wrapped so that an activation
// that comes while the previous run of the same job is still going is skipped without a word.
// Each run gets a thread of its own; the scheduler joins every thread it started, at the latest
// in its destructor.
//
// Thread-safety: all members may be called from any thread.
#pragma once

#include <absl/base/thread_annotations.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "service/errors/provided.h"
#include "service/errors/result.h"
#include "service/util/clock/clock.h"
#include "service/util/sync/mutex.h"

namespace ostrel::init::cron {

// The activation that follows t for an interval, as AddFunc's schedules compute it.
util::clock::TimePoint NextActivation(util::clock::TimePoint t, std::chrono::nanoseconds interval);

// Fires once no run of the scheduler is going any more after Stop; copies share one state.
class StopSignal {
 public:
  StopSignal();
  bool Fired() const;
  // The reason the signal carries once fired: "context canceled".
  std::string Err() const;
  // Waits until fired, at most timeout; true when fired.
  bool WaitFor(std::chrono::milliseconds timeout) const;
  void Fire() const;

 private:
  struct State {
    mutable util::sync::Mutex mu;
    mutable util::sync::CondVar cv;
    bool fired ABSL_GUARDED_BY(mu) = false;
  };
  std::shared_ptr<State> state_;
};

class Cron {
 public:
  using Job = std::function<void()>;
  using EntryID = int64_t;

  // clock gives the activation times; it must outlive the scheduler.
  explicit Cron(const util::clock::Clock& clock = util::clock::SystemClock());
  Cron(const Cron&) = delete;
  Cron& operator=(const Cron&) = delete;
  // Stops the scheduler and joins every thread it started (waits for running jobs).
  ~Cron();

  // Adds a job. Only "@every <duration>" with a positive duration is accepted.
  Result<EntryID> AddFunc(std::string_view spec, Job job) ABSL_LOCKS_EXCLUDED(mu_);
  // Starts the scheduler's thread; a second call does nothing.
  void Start() ABSL_LOCKS_EXCLUDED(mu_);
  // Stops scheduling: no run starts afterwards. Runs that are going are not waited for; the
  // returned signal fires once none is going.
  StopSignal Stop() ABSL_LOCKS_EXCLUDED(mu_);

  // Counts since construction: runs started, and activations skipped because the previous run
  // of the same job was still going.
  struct Stats {
    int64_t started = 0;
    int64_t skipped = 0;
  };
  Stats GetStats() ABSL_LOCKS_EXCLUDED(mu_);

 private:
  struct Entry {
    EntryID id = 0;
    std::chrono::nanoseconds interval{};
    util::clock::TimePoint next{};
    Job job;
    std::shared_ptr<std::atomic<bool>> running;  // the skip-while-running guard
  };
  struct Run {
    std::thread thread;
    bool done = false;
  };

  void Loop() ABSL_LOCKS_EXCLUDED(mu_);
  void StartRun(Entry& entry) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void FinishRun(std::list<Run>::iterator run) ABSL_LOCKS_EXCLUDED(mu_);
  // Joins the run threads that have finished.
  void ReapFinished() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  const util::clock::Clock& clock_;
  util::sync::Mutex mu_;
  util::sync::CondVar cv_;
  std::vector<Entry> entries_ ABSL_GUARDED_BY(mu_);
  EntryID next_id_ ABSL_GUARDED_BY(mu_) = 1;
  bool started_ ABSL_GUARDED_BY(mu_) = false;
  bool stopping_ ABSL_GUARDED_BY(mu_) = false;
  std::thread loop_ ABSL_GUARDED_BY(mu_);
  std::list<Run> runs_ ABSL_GUARDED_BY(mu_);
  int active_ ABSL_GUARDED_BY(mu_) = 0;
  Stats stats_ ABSL_GUARDED_BY(mu_);
  StopSignal stopped_;
};

// Makes and starts the service's scheduler. Returns it with its clean-up (stop; reports a stop
// signal that has already fired as "cron stop error: %s"); never fails.
Result<Provided<std::shared_ptr<Cron>>> InitCron();

}  // namespace ostrel::init::cron
