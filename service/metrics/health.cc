#include "service/metrics/health.h"

#include <fmt/format.h>

#include <algorithm>

#include "service/metrics/metrics.h"

namespace ostrel::metrics {
namespace {

constexpr int kOk = 0;
constexpr int kCancelled = 1;
constexpr int kDeadlineExceeded = 4;
constexpr int kPermissionDenied = 7;
constexpr int kUnavailable = 14;
constexpr int kUnauthenticated = 16;

std::string PollFailure(int code) {
  switch (code) {
    case kUnavailable:
    case kDeadlineExceeded:
      return "gateway unreachable";
    case kUnauthenticated:
    case kPermissionDenied:
      // The token or the Basic credentials: the code says which check failed.
      return fmt::format("credentials refused ({})", GrpcCodeName(code));
    case kCancelled:
      return "poll cancelled";
    default:
      return fmt::format("gateway answered {}", GrpcCodeName(code));
  }
}

int64_t Seconds(int64_t ns) { return ns / 1'000'000'000; }

}  // namespace

namespace {
int64_t Nanoseconds(util::clock::TimePoint t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}
}  // namespace

Health::Health(const util::clock::Clock& clock)
    : clock_(clock), created_ns_(Nanoseconds(clock.Now())) {}

int64_t Health::NowNs() const { return Nanoseconds(clock_.Now()); }

void Health::Tick() {
  last_tick_ns_.store(NowNs(), std::memory_order_relaxed);
  if (TickObserver* observer = observer_.load(std::memory_order_acquire)) observer->OnTick();
}

void Health::PollAnswered(int grpc_code) {
  if (grpc_code == kOk) last_answer_ns_.store(NowNs(), std::memory_order_relaxed);
  last_code_.store(grpc_code, std::memory_order_relaxed);
}

void Health::SetStopping() { stopping_.store(true, std::memory_order_relaxed); }

void Health::SetTickObserver(TickObserver* observer) {
  observer_.store(observer, std::memory_order_release);
}

Health::Verdict Health::Live() const {
  // Before the first tick the loop counts from the start of the service.
  const int64_t last = std::max(last_tick_ns_.load(std::memory_order_relaxed), created_ns_);
  const int64_t idle = NowNs() - last;
  if (idle > std::chrono::nanoseconds(kLiveBound).count()) {
    return {false, fmt::format("worker loop stalled for {} s", Seconds(idle))};
  }
  return {true, "live"};
}

Health::Verdict Health::Ready() const {
  if (stopping_.load(std::memory_order_relaxed)) return {false, "stopping"};
  const int code = last_code_.load(std::memory_order_relaxed);
  if (code == -1) return {false, "no poll answered yet"};
  if (code != kOk) return {false, PollFailure(code)};
  const int64_t age = NowNs() - last_answer_ns_.load(std::memory_order_relaxed);
  if (age > std::chrono::nanoseconds(kReadyWindow).count()) {
    return {false, fmt::format("gateway silent for {} s", Seconds(age))};
  }
  return {true, "ready"};
}

Health& DefaultHealth() {
  static Health health;
  return health;
}

void PollAnswered(int grpc_code) {
  GatewayRequest(GatewayMethod::kActivateJobs, grpc_code);
  DefaultHealth().PollAnswered(grpc_code);
}

}  // namespace ostrel::metrics
