#include "internal/app/model/entity/idle.h"

#include <algorithm>
#include <chrono>

namespace ostrel::app::model::entity {

util::clock::TimePoint::duration IdleSpan(uint64_t seconds) {
  constexpr uint64_t kCentury = 100ULL * 366 * 24 * 3600;
  return std::chrono::duration_cast<util::clock::TimePoint::duration>(
      std::chrono::seconds(static_cast<int64_t>(std::min(seconds, kCentury))));
}

Idle Idle::Since(util::clock::TimePoint now, uint64_t len) {
  return Idle{len, now + IdleSpan(len)};
}

bool Idle::Expired(util::clock::TimePoint now) const { return now > EndTime + IdleSpan(Len); }

}  // namespace ostrel::app::model::entity
