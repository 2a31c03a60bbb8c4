/*
 * Checks that a count of seconds passes unchanged up to 100 years of 366 days and is cut to that
 * bound beyond it.
 */
#include "service/util/clock/clock.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace ostrel::util::clock {
namespace {

TEST(SecondsUpToCentury, CutsSpansLongerThanACentury) {
  // Comes to 3162240000, more than a 32-bit int holds, hence the ULL.
  const uint64_t century = 100ULL * 366 * 24 * 3600;
  struct Case {
    uint64_t in;
    int64_t want;
  };
  const Case cases[] = {
      {0, 0},
      {30, 30},
      {century, static_cast<int64_t>(century)},
      {century + 1, static_cast<int64_t>(century)},
      {std::numeric_limits<uint64_t>::max(), static_cast<int64_t>(century)},
  };
  for (const Case& c : cases) EXPECT_EQ(SecondsUpToCentury(c.in).count(), c.want) << c.in;
}

}  // namespace
}  // namespace ostrel::util::clock
