// Idle: when a pooled broker connection was last used, as the idle sweep sees it. A plain value,
// stored by value in the pool's idle records.
#pragma once

#include <cstdint>

#include "service/util/clock/clock.h"

namespace ostrel::app::model::entity {

struct Idle {
  uint64_t Len = 0;  // seconds: the idle length of the task that used the connection last
  util::clock::TimePoint EndTime;  // that last use plus Len seconds

  // A record for a use at now.
  static Idle Since(util::clock::TimePoint now, uint64_t len);
  // True once now is later than EndTime plus Len: twice the idle length after the last use.
  bool Expired(util::clock::TimePoint now) const;
};

// Len seconds as a time span. Lengths beyond a century are cut to a century, so that adding them
// to a wall-clock time cannot overflow.
util::clock::TimePoint::duration IdleSpan(uint64_t seconds);

}  // namespace ostrel::app::model::entity
