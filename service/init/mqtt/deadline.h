// Deadline: the end of a wait on a broker (a connect, a publication's completion), with the words
// that say so in an error when the broker has not answered by then. A value; safe to copy and read
// from any thread.
#pragma once

#include <chrono>
#include <string>

namespace ostrel::init::mqtt {

struct Deadline {
  std::chrono::steady_clock::time_point at;
  std::string text;  // "within 5s", or "before the stop"

  // span from now; a span of centuries is cut to one, which the clock can still hold.
  static Deadline Within(std::chrono::nanoseconds span);
  bool Passed() const { return std::chrono::steady_clock::now() >= at; }
};

}  // namespace ostrel::init::mqtt
