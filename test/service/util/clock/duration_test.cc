// Go's duration text, as the scheduler's "@every" specs and the duration settings write it: each
// row is a text and what Go's time.ParseDuration makes of it.
#include "service/util/clock/duration.h"

#include <gtest/gtest.h>

namespace ostrel::util::clock {
namespace {

using namespace std::chrono_literals;

// A digit on one side of the point is enough, and both Unicode spellings of the micro sign are
// accepted. Parts add up: 1h2m3.5s is 3600 + 120 + 3.5 s. Digits below a nanosecond are cut off,
// so 0.1234567891s gives 123456789 ns.
TEST(ParseGoDuration, AcceptsGoDurations) {
  const struct {
    const char* text;
    std::chrono::nanoseconds want;
  } cases[] = {
      {"60s", 60s},          {"1m30s", 90s},
      {"100ms", 100ms},      {"1.5h", 90min},
      {"-2s", -2s},          {"0", 0s},
      {"+3m", 3min},         {"1h2m3.5s", 3723500ms},
      {"300us", 300us},      {"7\xC2\xB5s", 7us},
      {"7\xCE\xBCs", 7us},   {"2ns", 2ns},
      {".5s", 500ms},        {"1.s", 1s},
      {"45s", 45s},          {"5m", 5min},
      {"1.5s", 1500ms},      {"2500us", 2500us},
      {"-1s", -1s},          {"-0", 0s},
      {"1.0000000001s", 1s}, {"0.1234567891s", 123456789ns},
  };
  for (const auto& c : cases) {
    auto d = ParseGoDuration(c.text);
    ASSERT_TRUE(d.ok()) << c.text << ": " << d.error().Text();
    // Bare counts are compared, so the result has to be in nanoseconds.
    EXPECT_EQ(d->count(), c.want.count()) << c.text;
  }
}

// A unit runs up to the next digit or point, which is why "1m 2s" complains about "m " with its
// space. Only a zero may lack a unit. The last rows overflow: 9999999999h is about 3.6e22 ns, far
// above the 9.2e18 of a signed 64-bit count, and in the final row the number itself does not fit.
TEST(ParseGoDuration, RejectsWithGoMessages) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"", "time: invalid duration \"\""},
      {"-", "time: invalid duration \"-\""},
      {"1", "time: missing unit in duration \"1\""},
      {"-1", "time: missing unit in duration \"-1\""},
      {"1x", "time: unknown unit \"x\" in duration \"1x\""},
      {"5x", "time: unknown unit \"x\" in duration \"5x\""},
      {"1m 2s", "time: unknown unit \"m \" in duration \"1m 2s\""},
      {"s", "time: invalid duration \"s\""},
      {".s", "time: invalid duration \".s\""},
      {".", "time: invalid duration \".\""},
      {"99999999999h", "time: invalid duration \"99999999999h\""},
      {"9999999999h", "time: invalid duration \"9999999999h\""},
      {"99999999999999999999ns", "time: invalid duration \"99999999999999999999ns\""},
  };
  for (const auto& c : cases) {
    auto d = ParseGoDuration(c.text);
    ASSERT_FALSE(d.ok()) << c.text;
    EXPECT_EQ(d.error().Text(), c.error);
  }
}

}  // namespace
}  // namespace ostrel::util::clock
