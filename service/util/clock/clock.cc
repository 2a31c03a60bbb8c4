/*
 * Serves the system's wall clock through one shared, stateless WallClock, made on the first
 * SystemClock() call.
 */
#include "service/util/clock/clock.h"

namespace ostrel::util::clock {
namespace {
class WallClock final : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::system_clock::now(); }
};
}  // namespace

const Clock& SystemClock() {
  static const WallClock clock;
  return clock;
}
}  // namespace ostrel::util::clock
