#include "service/logger/logger.h"

#include <absl/base/thread_annotations.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>

#include "service/logger/line_format.h"
#include "service/util/sync/mutex.h"

namespace ostrel::logger {
namespace {

// Private key types: no other package can read or overwrite these context values.
struct TraceIDKey {};
struct UserIDKey {};
struct TagKey {};
struct StackKey {};

// A standard stream; errors read like Go's os.File errors ("write /dev/stderr: ...").
class FdWriter final : public Writer {
 public:
  FdWriter(int fd, const char* name) : fd_(fd), name_(name) {}
  Error Write(std::string_view line) override { return WriteAll(fd_, line, name_); }

 private:
  int fd_;
  const char* name_;
};

// The shared logger. It is never destroyed, so threads that still log while the process exits
// find it intact; only its output is released at exit (see OutputReleaser).
struct State {
  std::atomic<uint32_t> level{kInfo};
  std::atomic<bool> json{false};
  std::atomic<const util::clock::Clock*> clock{&util::clock::SystemClock()};
  util::sync::Mutex mu;  // also held for every write, so that lines never mix
  std::shared_ptr<Writer> output ABSL_GUARDED_BY(mu) = Stderr();
  std::string version ABSL_GUARDED_BY(mu);
};

State& Shared() {
  static State* state = new State();  // NOLINT: intentionally immortal
  return *state;
}

// Releases the output at exit so that a writer that owns a thread (the rotating file writer)
// joins it; lines logged after that go to standard error.
struct OutputReleaser {
  ~OutputReleaser() { SetOutput(nullptr); }
} output_releaser;

void WriteStderrRaw(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

// Immortal like the shared logger: they may be used while static objects are destroyed.
std::shared_ptr<Writer> Stdout() {
  static const auto* writer =
      new std::shared_ptr<Writer>(std::make_shared<FdWriter>(STDOUT_FILENO, "/dev/stdout"));
  return *writer;
}

std::shared_ptr<Writer> Stderr() {
  static const auto* writer =
      new std::shared_ptr<Writer>(std::make_shared<FdWriter>(STDERR_FILENO, "/dev/stderr"));
  return *writer;
}

// Negative levels wrap around as unsigned values do (and then enable everything).
void SetLevel(int64_t level) { Shared().level.store(static_cast<uint32_t>(level)); }

uint32_t GetLevel() { return Shared().level.load(); }

void SetFormatter(std::string_view format) { Shared().json.store(format == "json"); }

bool IsJSONFormat() { return Shared().json.load(); }

void SetOutput(std::shared_ptr<Writer> writer) {
  if (!writer) writer = Stderr();
  State& s = Shared();
  {
    util::sync::MutexLock lock(s.mu);
    s.output.swap(writer);
  }
  // The old writer is released here, outside the lock: its destructor may join a thread.
}

void SetVersion(std::string version) {
  State& s = Shared();
  util::sync::MutexLock lock(s.mu);
  s.version = std::move(version);
}

void SetClock(const util::clock::Clock* c) {
  Shared().clock.store(c != nullptr ? c : &util::clock::SystemClock());
}

namespace {

// Writes the entry as configured; true when it went out on the standard error stream.
bool Emit(uint32_t level, util::clock::TimePoint now, std::string_view message,
          const std::map<std::string, std::string>& fields) {
  State& s = Shared();
  if (s.level.load() < level) return false;
  // Each entry is formatted on its own; only the write is serialised.
  const std::string line = s.json.load() ? FormatJSON(now, level, message, fields)
                                         : FormatText(now, level, message, fields);
  util::sync::MutexLock lock(s.mu);
  if (Error err = s.output->Write(line)) {
    WriteStderrRaw(fmt::format("Failed to write to log, {}\n", err.Text()));
    return false;
  }
  return s.output == Stderr();
}

}  // namespace

void Log(uint32_t level, std::string_view message,
         const std::map<std::string, std::string>& fields) {
  if (Shared().level.load() < level) return;
  Emit(level, Shared().clock.load()->Now(), message, fields);
}

void LogOnStderrToo(uint32_t level, std::string_view message,
                    const std::map<std::string, std::string>& fields) {
  State& s = Shared();
  const util::clock::TimePoint now = s.clock.load()->Now();
  if (Emit(level, now, message, fields)) return;
  const std::string line = FormatText(now, level, message, fields);
  util::sync::MutexLock lock(s.mu);
  WriteStderrRaw(line);
}

Context NewTagContext(const Context& ctx, std::string tag) {
  return ctx.WithValue<TagKey>(std::move(tag));
}
Context NewTraceIDContext(const Context& ctx, std::string trace_id) {
  return ctx.WithValue<TraceIDKey>(std::move(trace_id));
}
Context NewUserIDContext(const Context& ctx, std::string user_id) {
  return ctx.WithValue<UserIDKey>(std::move(user_id));
}
Context NewStackContext(const Context& ctx, Error stack) {
  return ctx.WithValue<StackKey>(std::move(stack));
}

std::string FromTraceIDContext(const Context& ctx) {
  const auto* v = ctx.Value<TraceIDKey, std::string>();
  return v != nullptr ? *v : std::string();
}
std::string FromUserIDContext(const Context& ctx) {
  const auto* v = ctx.Value<UserIDKey, std::string>();
  return v != nullptr ? *v : std::string();
}
std::string FromTagContext(const Context& ctx) {
  const auto* v = ctx.Value<TagKey, std::string>();
  return v != nullptr ? *v : std::string();
}
Error FromStackContext(const Context& ctx) {
  const auto* v = ctx.Value<StackKey, Error>();
  return v != nullptr ? *v : Error();
}

Entry WithContext(const Context& ctx) {
  std::map<std::string, std::string> fields;
  {
    State& s = Shared();
    util::sync::MutexLock lock(s.mu);
    fields["version"] = s.version;
  }
  if (std::string v = FromTraceIDContext(ctx); !v.empty()) fields["trace_id"] = std::move(v);
  if (std::string v = FromUserIDContext(ctx); !v.empty()) fields["user_id"] = std::move(v);
  if (std::string v = FromTagContext(ctx); !v.empty()) fields["tag"] = std::move(v);
  if (Error stack = FromStackContext(ctx)) fields["stack"] = stack.Detailed();
  return Entry(std::move(fields));
}

}  // namespace ostrel::logger
