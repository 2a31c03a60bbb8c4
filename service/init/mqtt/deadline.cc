/*
 * Turns a span into a steady-clock end and the words an error shows for it.
 */
#include "service/init/mqtt/deadline.h"

#include <fmt/format.h>

#include <algorithm>

#include "service/util/clock/clock.h"

namespace ostrel::init::mqtt {
namespace {

std::string SpanText(std::chrono::nanoseconds d) {
  // 2000ms gives "2s", 1500ms "1500ms"; a remainder below a millisecond is dropped.
  if (d % std::chrono::seconds(1) == std::chrono::nanoseconds::zero()) {
    return fmt::format("{}s", std::chrono::duration_cast<std::chrono::seconds>(d).count());
  }
  return fmt::format("{}ms", std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace

Deadline Deadline::Within(std::chrono::nanoseconds span) {
  // Cut before adding, since a huge span would overflow; the text keeps the full span.
  const auto bounded = std::min<std::chrono::nanoseconds>(span, util::clock::kCentury);
  return {std::chrono::steady_clock::now() + bounded, "within " + SpanText(span)};
}

}  // namespace ostrel::init::mqtt
