// The two line formats of the shared logger and their parts, safe from any thread; exposed for
// the logger's tests and for writers that write and report errors the way the logger does.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "service/errors/result.h"
#include "service/util/clock/clock.h"
#include "service/util/text/quote.h"

namespace ostrel::logger {

// "panic" .. "trace" for 0..6, "unknown" beyond.
std::string_view LevelName(uint32_t level);

// t in the local zone as RFC 3339 with seconds: 2021-12-01T14:37:05+08:00, or ...Z at offset 0.
std::string FormatTime(util::clock::TimePoint t);

// True unless s is made only of ASCII letters, digits and + - . / @ ^ _ (so "" is bare).
bool NeedsQuoting(std::string_view s);

// Values that need quoting are quoted as Go's strconv.Quote does.
using util::text::Quote;

// One text line: time=... level=... msg=... then the fields by key, ended by a line feed.
std::string FormatText(util::clock::TimePoint t, uint32_t level, std::string_view message,
                       const std::map<std::string, std::string>& fields);

// One JSON line: the fields plus time, level and msg, keys sorted, ended by a line feed.
std::string FormatJSON(util::clock::TimePoint t, uint32_t level, std::string_view message,
                       const std::map<std::string, std::string>& fields);

// strerror text starting in lower case, as Go prints system errors ("permission denied").
std::string ErrnoText(int err);

// Writes all of data to fd, going on after short and interrupted writes; a failure reads like
// Go's os.File errors: "write <name>: <ErrnoText>".
Error WriteAll(int fd, std::string_view data, std::string_view name);

}  // namespace ostrel::logger
