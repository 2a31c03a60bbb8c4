// Health of the service as the probes see it: live while the job worker's poll loop keeps
// ticking, ready while the gateway answers its polls. The poll loop reports through the two hooks
// at the end (PollLoopTicked, PollAnswered); the monitoring endpoint and the systemd status read
// the verdicts.
//
// Thread-safety: all members may be called from any thread; state is kept in atomics. The tick
// observer is set before the worker starts and cleared after it has stopped.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include "service/util/clock/clock.h"

namespace ostrel::metrics {

// Called on the poll loop's thread at every tick: the one place that proves progress.
class TickObserver {
 public:
  virtual ~TickObserver() = default;
  virtual void OnTick() = 0;
};

class Health {
 public:
  // Ready while the last poll was answered without error and no longer ago than this.
  static constexpr std::chrono::seconds kReadyWindow{30};
  // Live while the poll loop ticked no longer ago than this. The loop blocks at most for one
  // long poll and its deadline (20 s) plus the largest back-off (5 s).
  static constexpr std::chrono::seconds kLiveBound{60};

  explicit Health(const util::clock::Clock& clock = util::clock::SystemClock());

  void Tick();
  void PollAnswered(int grpc_code);
  void SetStopping();
  void SetTickObserver(TickObserver* observer);

  struct Verdict {
    bool ok = false;
    std::string reason;  // short, for the probe's answer
  };
  Verdict Live() const;
  Verdict Ready() const;

 private:
  int64_t NowNs() const;

  const util::clock::Clock& clock_;
  const int64_t created_ns_;
  std::atomic<int64_t> last_tick_ns_{0};
  std::atomic<int64_t> last_answer_ns_{0};  // the last poll answered without error
  std::atomic<int> last_code_{-1};          // of the last poll; -1 before the first
  std::atomic<bool> stopping_{false};
  std::atomic<TickObserver*> observer_{nullptr};
};

// The process-wide instance the hooks report to.
Health& DefaultHealth();

// ---- hooks of the job worker's poll loop ------------------------------------------------------

inline void PollLoopTicked() { DefaultHealth().Tick(); }
// Counts the ActivateJobs call and keeps its outcome for the readiness probe.
void PollAnswered(int grpc_code);

}  // namespace ostrel::metrics
