/*
 * Reports the service's state to systemd and keeps its watchdog fed. OnTick compares one steady
 * clock reading with two stored send times, both set at construction, so the first ping and the
 * first status line come a full delay later. A zero interval turns the pings off but leaves the
 * status lines running.
 */
#include "service/init/systemd/notify.h"

#include <fmt/format.h>
#include <systemd/sd-daemon.h>

namespace ostrel::init::systemd {
namespace {

int64_t SteadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// An error from the lookup (a negative result) also gives zero, the same as no watchdog.
std::chrono::microseconds WatchdogInterval() {
  uint64_t usec = 0;
  // > 0 only when WATCHDOG_USEC is set and WATCHDOG_PID, if set, names this process.
  if (sd_watchdog_enabled(0, &usec) <= 0) return std::chrono::microseconds(0);
  return std::chrono::microseconds(static_cast<int64_t>(usec));
}

std::string StatusLine(const metrics::Metrics& m, const metrics::Health& h) {
  const metrics::Health::Verdict ready = h.Ready();
  return fmt::format("{}; jobs completed {}, failed {}",
                     ready.ok ? "ready" : "not ready: " + ready.reason, m.jobs_completed.Value(),
                     m.jobs_failed.Value());
}

void NotifyReady(const std::string& status) {
  // The 0 keeps NOTIFY_SOCKET in the environment, so later notifications still find it.
  sd_notify(0, fmt::format("READY=1\nSTATUS={}", status).c_str());
}

void NotifyStopping() { sd_notify(0, "STOPPING=1\nSTATUS=stopping"); }

Watchdog::Watchdog(std::chrono::microseconds interval, const metrics::Metrics& m,
                   const metrics::Health& h)
    : half_(interval / 2),
      metrics_(m),
      health_(h),
      last_ping_ns_(SteadyNs()),
      last_status_ns_(SteadyNs()) {}

void Watchdog::OnTick() {
  const int64_t now = SteadyNs();
  // With an interval of 30 s, half_ is 15 s: a tick 14 s after the last ping sends nothing, one at
  // 15 s does.
  if (half_.count() > 0 && now - last_ping_ns_.load(std::memory_order_relaxed) >= half_.count()) {
    last_ping_ns_.store(now, std::memory_order_relaxed);
    sd_notify(0, "WATCHDOG=1");
  }
  if (now - last_status_ns_.load(std::memory_order_relaxed) >=
      std::chrono::nanoseconds(kStatusEvery).count()) {
    last_status_ns_.store(now, std::memory_order_relaxed);
    sd_notify(0, fmt::format("STATUS={}", StatusLine(metrics_, health_)).c_str());
  }
}

}  // namespace ostrel::init::systemd
