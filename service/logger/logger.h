// The shared logger: one process-wide, levelled logger with text and JSON lines.
//
// Task code logs with Debugf/Errorf (no fields); lifecycle code logs through WithContext(ctx),
// whose entries carry `version` and the context's trace id, user id, tag and stack. Messages
// are built with fmt. Levels: 0 panic, 1 fatal, 2 error, 3 warning, 4 info, 5 debug, 6 trace;
// an entry is written when its level <= the configured level.
//
// Thread-safety: every function may be called from any thread. The level is atomic; each line is
// formatted on its own and written under the logger's lock, so lines never interleave.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "service/errors/result.h"
#include "service/util/clock/clock.h"
#include "service/util/context/context.h"

namespace ostrel::logger {

enum Level : uint32_t {
  kPanic = 0,
  kFatal = 1,
  kError = 2,
  kWarning = 3,
  kInfo = 4,
  kDebug = 5,
  kTrace = 6,
};

// Where finished lines go. Write gets one whole line (with its line feed) at a time.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual Error Write(std::string_view line) = 0;
};

// The standard streams as writers.
std::shared_ptr<Writer> Stdout();
std::shared_ptr<Writer> Stderr();

// Stored as an unsigned 32-bit value: a negative level wraps around and enables every entry.
void SetLevel(int64_t level);
uint32_t GetLevel();
void SetFormatter(std::string_view format);  // "json" gives JSON lines, anything else text
bool IsJSONFormat();
// Replaces the destination of all lines; null restores the standard error stream. A write that
// fails is reported on standard error as "Failed to write to log, <error>" and the line dropped.
void SetOutput(std::shared_ptr<Writer> writer);
void SetVersion(std::string version);
// The clock that stamps lines (it must outlive its use; null restores the system clock).
void SetClock(const util::clock::Clock* clock);

// Writes one entry on the shared logger (fields may be empty).
void Log(uint32_t level, std::string_view message,
         const std::map<std::string, std::string>& fields);
// Log, and when the level or the output kept the entry off the standard error stream, writes it
// there as well as a text line: for the reason the process ends with, which must never be lost to
// the log settings.
void LogOnStderrToo(uint32_t level, std::string_view message,
                    const std::map<std::string, std::string>& fields);

template <class... Args>
void Debugf(fmt::format_string<Args...> format, Args&&... args) {
  if (GetLevel() < kDebug) return;
  Log(kDebug, fmt::format(format, std::forward<Args>(args)...), {});
}

template <class... Args>
void Errorf(fmt::format_string<Args...> format, Args&&... args) {
  if (GetLevel() < kError) return;
  Log(kError, fmt::format(format, std::forward<Args>(args)...), {});
}

// Context values.
Context NewTagContext(const Context& ctx, std::string tag);
Context NewTraceIDContext(const Context& ctx, std::string trace_id);
Context NewUserIDContext(const Context& ctx, std::string user_id);
Context NewStackContext(const Context& ctx, Error stack);
std::string FromTraceIDContext(const Context& ctx);
std::string FromUserIDContext(const Context& ctx);
std::string FromTagContext(const Context& ctx);
Error FromStackContext(const Context& ctx);

// An entry of the shared logger with fields taken from a context.
class Entry {
 public:
  explicit Entry(std::map<std::string, std::string> fields) : fields_(std::move(fields)) {}
  const std::map<std::string, std::string>& fields() const { return fields_; }

  template <class... Args>
  void Logf(uint32_t level, fmt::format_string<Args...> format, Args&&... args) const {
    if (GetLevel() < level) return;
    Log(level, fmt::format(format, std::forward<Args>(args)...), fields_);
  }
  template <class... Args>
  void LogfOnStderrToo(uint32_t level, fmt::format_string<Args...> format, Args&&... args) const {
    LogOnStderrToo(level, fmt::format(format, std::forward<Args>(args)...), fields_);
  }

 private:
  std::map<std::string, std::string> fields_;
};

Entry WithContext(const Context& ctx);

}  // namespace ostrel::logger
