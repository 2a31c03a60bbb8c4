/*
 * Turns an idle length into deadlines: Since adds it once and Expired adds it again, so with Len
 * 300 a record expires after 600 seconds.
 */
#include "internal/app/model/entity/idle.h"

#include <chrono>

namespace ostrel::app::model::entity {

util::clock::TimePoint::duration IdleSpan(uint64_t seconds) {
  return std::chrono::duration_cast<util::clock::TimePoint::duration>(
      util::clock::SecondsUpToCentury(seconds));
}

Idle Idle::Since(util::clock::TimePoint now, uint64_t len) {
  return Idle{len, now + IdleSpan(len)};
}

bool Idle::Expired(util::clock::TimePoint now) const { return now > EndTime + IdleSpan(Len); }

}  // namespace ostrel::app::model::entity
