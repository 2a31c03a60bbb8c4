// The service's metrics: counters, gauges and latency histograms kept in atomics, the process-wide
// set of them (Default) with the one-line hooks the job path calls, and their Prometheus text
// exposition (format 0.0.4).
//
// Thread-safety: every hook and every Add/Set/Observe may run on any thread at once; none takes a
// lock, so the job path pays a few relaxed atomic additions. A scrape reads the atomics one by one:
// a job finishing meanwhile may show in one family and not yet in another, never half-counted.
// Label sets are fixed arrays (QoS, result, gRPC code, HTTP status), so they stay bounded.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace ostrel::metrics {

using SteadyTime = std::chrono::steady_clock::time_point;

class Counter {
 public:
  void Add(uint64_t n = 1) { value_.fetch_add(n, std::memory_order_relaxed); }
  uint64_t Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> value_{0};
};

class Gauge {
 public:
  void Set(int64_t v) { value_.store(v, std::memory_order_relaxed); }
  int64_t Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> value_{0};
};

// A latency histogram with the same bucket bounds for every family, from 0.5 ms to 60 s.
class Histogram {
 public:
  static constexpr std::array<double, 16> kBounds = {
      0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60};
  void Observe(std::chrono::nanoseconds d);
  void ObserveSince(SteadyTime start) { Observe(std::chrono::steady_clock::now() - start); }

  struct Snapshot {
    std::array<uint64_t, kBounds.size() + 1> cumulative{};  // the last one is +Inf, the count
    double sum = 0;                                         // seconds
  };
  Snapshot Read() const;

 private:
  std::array<std::atomic<uint64_t>, kBounds.size() + 1> buckets_{};  // not cumulative
  std::atomic<uint64_t> sum_ns_{0};
};

using Labels = std::initializer_list<std::pair<std::string_view, std::string_view>>;

// Writes families in the Prometheus text format 0.0.4: "# HELP" and "# TYPE" before the samples.
class Exposition {
 public:
  void Family(std::string_view name, std::string_view type, std::string_view help);
  void Sample(std::string_view name, Labels labels, double value);
  void Sample(std::string_view name, Labels labels, uint64_t value);
  void Sample(std::string_view name, Labels labels, int64_t value);
  // A whole histogram family: name_bucket{le=...}, name_sum and name_count.
  void HistogramFamily(std::string_view name, std::string_view help, const Histogram& h);

  const std::string& text() const { return out_; }

 private:
  void SampleText(std::string_view name, Labels labels, std::string_view value);
  std::string out_;
};

// The gateway calls that are counted, and the gRPC status codes (0 OK ... 16 UNAUTHENTICATED).
enum class GatewayMethod { kActivateJobs, kCompleteJob, kFailJob, kCount };
inline constexpr int kGrpcCodes = 17;
std::string_view GrpcCodeName(int code);

// The families of the service.
struct Metrics {
  Counter jobs_activated;
  Counter jobs_completed;
  Counter jobs_failed;
  Histogram job_duration;
  std::array<std::array<Counter, 2>, 3> mqtt_publish;  // [qos][ok, error]
  Histogram mqtt_publish_duration;
  Gauge mqtt_connections;
  std::array<Counter, 2> mqtt_connects;  // [ok, error]
  Counter mqtt_connections_lost;
  std::array<Counter, 2> script_evaluations;  // [ok, error]
  Histogram script_duration;
  std::array<std::array<Counter, kGrpcCodes>, static_cast<int>(GatewayMethod::kCount)>
      gateway_requests;
  // [status] for 100..599; slot 0 counts requests that got no answer at all.
  std::array<Counter, 600> platform_requests;

  // Every family, build information and the process families, as one exposition text.
  std::string Text(std::string_view version) const;
};

// The process-wide set that the hooks below fill.
Metrics& Default();

// Appends the standard process_* families, read from /proc.
void WriteProcess(Exposition& out);

// ---- hooks of the job path -------------------------------------------------------------------

inline void JobsActivated(int n) { Default().jobs_activated.Add(static_cast<uint64_t>(n)); }
// A job whose complete command was answered, or whose handling failed (its fail command answered
// or not). A job not stamped with its activation time adds no duration.
void JobCompleted(SteadyTime activated);
void JobFailed(SteadyTime activated);
void MqttPublished(int qos, bool ok, SteadyTime started);
inline void MqttConnected(bool ok) { Default().mqtt_connects[ok ? 0 : 1].Add(); }
inline void MqttConnectionLost() { Default().mqtt_connections_lost.Add(); }
void ScriptEvaluated(bool ok, SteadyTime started);
void GatewayRequest(GatewayMethod method, int grpc_code);
// http_status 0: the request got no answer.
void PlatformRequest(int http_status);

}  // namespace ostrel::metrics
