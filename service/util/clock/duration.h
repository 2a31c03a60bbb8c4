// Go's duration text ("60s", "1m30s", "100ms", "1.5h"), the form of every duration setting and
// schedule of the service, read as Go's time.ParseDuration reads it, errors included.
//
// Thread-safety: a pure function.
#pragma once

#include <chrono>
#include <string_view>

#include "service/errors/result.h"

namespace ostrel::util::clock {

// A signed sequence of decimal numbers, each with an optional fraction and a unit (ns, us, µs,
// μs, ms, s, m, h); "0" alone needs no unit. The error names the text: "time: invalid duration
// \"x\"", "time: missing unit in duration \"1\"", "time: unknown unit \"x\" in duration \"1x\"".
Result<std::chrono::nanoseconds> ParseGoDuration(std::string_view text);

}  // namespace ostrel::util::clock
