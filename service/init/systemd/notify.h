// systemd's notification protocol (sd_notify): READY=1 once the service polls for jobs,
// STOPPING=1 when a stop begins, WATCHDOG=1 from the job worker's poll loop and a STATUS= line.
// Every call is a no-op when the service does not run under systemd (NOTIFY_SOCKET unset).
//
// Thread-safety: the free functions may be called from any thread. A Watchdog is ticked from the
// poll loop's one thread; it is made before the worker starts and destroyed after it stopped.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include "service/metrics/health.h"
#include "service/metrics/metrics.h"

namespace ostrel::init::systemd {

// The watchdog interval systemd asked for (WATCHDOG_USEC, for this process); 0 when none.
std::chrono::microseconds WatchdogInterval();

// One line on what the service does: readiness, and jobs completed and failed so far.
std::string StatusLine(const metrics::Metrics& m, const metrics::Health& h);

void NotifyReady(const std::string& status);
void NotifyStopping();

// Sends WATCHDOG=1 from the poll loop's ticks once half the interval has passed since the last
// one, and a STATUS= line every kStatusEvery. The loop must tick within half the interval for
// the pings to keep up (the start-up code bounds its long polls accordingly).
class Watchdog final : public metrics::TickObserver {
 public:
  static constexpr std::chrono::seconds kStatusEvery{10};

  Watchdog(std::chrono::microseconds interval, const metrics::Metrics& m, const metrics::Health& h);
  void OnTick() override;

 private:
  const std::chrono::nanoseconds half_;
  const metrics::Metrics& metrics_;
  const metrics::Health& health_;
  std::atomic<int64_t> last_ping_ns_;
  std::atomic<int64_t> last_status_ns_;
};

}  // namespace ostrel::init::systemd
