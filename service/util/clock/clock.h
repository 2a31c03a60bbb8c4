// Clock: the source of wall-clock time for behaviour that depends on it (token expiry, idle sweep,
// log rotation, log line times), injectable so tests never wait for real minutes.
// SystemClock() is safe from any thread; ManualClock is safe too (its time is atomic).
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>

namespace ostrel::util::clock {

using TimePoint = std::chrono::system_clock::time_point;

// Spans longer than this are cut to it: beyond about 292 years a span would not fit in
// nanoseconds, nor a time point plus it; a century is as good as forever here.
inline constexpr std::chrono::seconds kCentury{100LL * 366 * 24 * 3600};

// seconds as a span, cut to kCentury.
constexpr std::chrono::seconds SecondsUpToCentury(uint64_t seconds) {
  return std::chrono::seconds(
      static_cast<int64_t>(std::min(seconds, static_cast<uint64_t>(kCentury.count()))));
}

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint Now() const = 0;
};

// The real wall clock.
const Clock& SystemClock();

// A clock that stands still until told to move; for tests.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(TimePoint start) : now_(start.time_since_epoch().count()) {}
  TimePoint Now() const override { return TimePoint(TimePoint::duration(now_.load())); }
  void Set(TimePoint t) { now_.store(t.time_since_epoch().count()); }
  void Advance(std::chrono::nanoseconds d) {
    now_.fetch_add(std::chrono::duration_cast<TimePoint::duration>(d).count());
  }

 private:
  std::atomic<TimePoint::rep> now_;
};

}  // namespace ostrel::util::clock
