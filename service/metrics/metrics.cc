#include "service/metrics/metrics.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace ostrel::metrics {
namespace {

constexpr std::array<std::string_view, kGrpcCodes> kGrpcCodeNames = {
    "OK",        "CANCELLED",      "UNKNOWN",           "INVALID_ARGUMENT",   "DEADLINE_EXCEEDED",
    "NOT_FOUND", "ALREADY_EXISTS", "PERMISSION_DENIED", "RESOURCE_EXHAUSTED", "FAILED_PRECONDITION",
    "ABORTED",   "OUT_OF_RANGE",   "UNIMPLEMENTED",     "INTERNAL",           "UNAVAILABLE",
    "DATA_LOSS", "UNAUTHENTICATED"};
constexpr std::array<std::string_view, 3> kMethodNames = {"ActivateJobs", "CompleteJob", "FailJob"};
constexpr std::array<std::string_view, 2> kResults = {"ok", "error"};

// Bucket bounds in nanoseconds, for Observe's comparisons.
constexpr std::array<int64_t, Histogram::kBounds.size()> BoundsNs() {
  std::array<int64_t, Histogram::kBounds.size()> out{};
  for (size_t i = 0; i < out.size(); ++i) {
    // The bounds are positive, and std::llround is not constexpr.
    // NOLINTNEXTLINE(bugprone-incorrect-roundings)
    out[i] = static_cast<int64_t>(Histogram::kBounds[i] * 1e9 + 0.5);
  }
  return out;
}
constexpr auto kBoundsNs = BoundsNs();

std::string FormatDouble(double v) {
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (std::isnan(v)) return "NaN";
  return fmt::format("{}", v);
}

void AppendEscaped(std::string& out, std::string_view value, bool quote) {
  for (char c : value) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '"' && quote) {
      out += "\\\"";
    } else {
      out += c;
    }
  }
}

}  // namespace

std::string_view GrpcCodeName(int code) {
  return code >= 0 && code < kGrpcCodes ? kGrpcCodeNames[static_cast<size_t>(code)] : "UNKNOWN";
}

// ---- Histogram -------------------------------------------------------------------------------

void Histogram::Observe(std::chrono::nanoseconds d) {
  const int64_t ns = std::max<int64_t>(d.count(), 0);
  size_t i = 0;
  while (i < kBoundsNs.size() && ns > kBoundsNs[i]) ++i;
  buckets_[i].fetch_add(1, std::memory_order_relaxed);
  sum_ns_.fetch_add(static_cast<uint64_t>(ns), std::memory_order_relaxed);
}

Histogram::Snapshot Histogram::Read() const {
  Snapshot s;
  uint64_t total = 0;
  for (size_t i = 0; i < buckets_.size(); ++i) {
    total += buckets_[i].load(std::memory_order_relaxed);
    s.cumulative[i] = total;
  }
  s.sum = static_cast<double>(sum_ns_.load(std::memory_order_relaxed)) / 1e9;
  return s;
}

// ---- Exposition ------------------------------------------------------------------------------

void Exposition::Family(std::string_view name, std::string_view type, std::string_view help) {
  out_ += "# HELP ";
  out_ += name;
  out_ += ' ';
  AppendEscaped(out_, help, false);
  out_ += "\n# TYPE ";
  out_ += name;
  out_ += ' ';
  out_ += type;
  out_ += '\n';
}

void Exposition::SampleText(std::string_view name, Labels labels, std::string_view value) {
  out_ += name;
  if (labels.size() > 0) {
    out_ += '{';
    bool first = true;
    for (const auto& [label, v] : labels) {
      if (!first) out_ += ',';
      first = false;
      out_ += label;
      out_ += "=\"";
      AppendEscaped(out_, v, true);
      out_ += '"';
    }
    out_ += '}';
  }
  out_ += ' ';
  out_ += value;
  out_ += '\n';
}

void Exposition::Sample(std::string_view name, Labels labels, double value) {
  SampleText(name, labels, FormatDouble(value));
}
void Exposition::Sample(std::string_view name, Labels labels, uint64_t value) {
  SampleText(name, labels, fmt::format("{}", value));
}
void Exposition::Sample(std::string_view name, Labels labels, int64_t value) {
  SampleText(name, labels, fmt::format("{}", value));
}

void Exposition::HistogramFamily(std::string_view name, std::string_view help, const Histogram& h) {
  Family(name, "histogram", help);
  const Histogram::Snapshot s = h.Read();
  const std::string bucket = fmt::format("{}_bucket", name);
  for (size_t i = 0; i < Histogram::kBounds.size(); ++i) {
    Sample(bucket, {{"le", FormatDouble(Histogram::kBounds[i])}}, s.cumulative[i]);
  }
  Sample(bucket, {{"le", "+Inf"}}, s.cumulative.back());
  Sample(fmt::format("{}_sum", name), {}, s.sum);
  Sample(fmt::format("{}_count", name), {}, s.cumulative.back());
}

// ---- Metrics ---------------------------------------------------------------------------------

std::string Metrics::Text(std::string_view version) const {
  Exposition e;
  e.Family("ostrel_jobs_activated_total", "counter", "Jobs the worker received from the gateway.");
  e.Sample("ostrel_jobs_activated_total", {}, jobs_activated.Value());
  e.Family("ostrel_jobs_completed_total", "counter", "Jobs completed at the gateway.");
  e.Sample("ostrel_jobs_completed_total", {}, jobs_completed.Value());
  e.Family("ostrel_jobs_failed_total", "counter",
           "Jobs whose handling failed and that were failed at the gateway.");
  e.Sample("ostrel_jobs_failed_total", {}, jobs_failed.Value());
  e.HistogramFamily("ostrel_job_duration_seconds",
                    "From a job's activation to the answer of its complete or fail command.",
                    job_duration);

  e.Family("ostrel_mqtt_publish_total", "counter", "MQTT publications by QoS and result.");
  for (size_t qos = 0; qos < mqtt_publish.size(); ++qos) {
    const std::string q = std::to_string(qos);
    for (size_t r = 0; r < kResults.size(); ++r) {
      e.Sample("ostrel_mqtt_publish_total", {{"qos", q}, {"result", kResults[r]}},
               mqtt_publish[qos][r].Value());
    }
  }
  e.HistogramFamily("ostrel_mqtt_publish_duration_seconds",
                    "From the publish call to its completion at the broker.",
                    mqtt_publish_duration);
  e.Family("ostrel_mqtt_connections", "gauge", "Broker connections in the pool.");
  e.Sample("ostrel_mqtt_connections", {}, mqtt_connections.Value());
  e.Family("ostrel_mqtt_connects_total", "counter", "Broker connection attempts by result.");
  for (size_t r = 0; r < kResults.size(); ++r) {
    e.Sample("ostrel_mqtt_connects_total", {{"result", kResults[r]}}, mqtt_connects[r].Value());
  }
  e.Family("ostrel_mqtt_connections_lost_total", "counter", "Pooled broker connections lost.");
  e.Sample("ostrel_mqtt_connections_lost_total", {}, mqtt_connections_lost.Value());

  e.Family("ostrel_script_evaluations_total", "counter", "Script template evaluations by result.");
  for (size_t r = 0; r < kResults.size(); ++r) {
    e.Sample("ostrel_script_evaluations_total", {{"result", kResults[r]}},
             script_evaluations[r].Value());
  }
  e.HistogramFamily("ostrel_script_duration_seconds", "Duration of one script evaluation.",
                    script_duration);

  e.Family("ostrel_gateway_requests_total", "counter",
           "Requests to the workflow engine's gateway by method and gRPC status code.");
  for (size_t m = 0; m < gateway_requests.size(); ++m) {
    for (size_t c = 0; c < gateway_requests[m].size(); ++c) {
      const uint64_t n = gateway_requests[m][c].Value();
      // Codes never seen are left out; OK is always there so the family is never empty.
      if (n == 0 && c != 0) continue;
      e.Sample("ostrel_gateway_requests_total",
               {{"method", kMethodNames[m]}, {"code", kGrpcCodeNames[c]}}, n);
    }
  }
  e.Family("ostrel_platform_requests_total", "counter",
           "Requests to the platform's REST services by HTTP status (\"none\": no answer).");
  for (size_t code = 0; code < platform_requests.size(); ++code) {
    const uint64_t n = platform_requests[code].Value();
    if (n == 0) continue;
    e.Sample("ostrel_platform_requests_total",
             {{"code", code == 0 ? "none" : std::to_string(code)}}, n);
  }

  e.Family("ostrel_build_info", "gauge", "The running version; always 1.");
  e.Sample("ostrel_build_info", {{"version", version}}, uint64_t{1});
  WriteProcess(e);
  return e.text();
}

Metrics& Default() {
  static Metrics metrics;
  return metrics;
}

// ---- hooks -----------------------------------------------------------------------------------

namespace {
void JobEnded(Counter& counter, SteadyTime activated) {
  counter.Add();
  if (activated != SteadyTime{}) Default().job_duration.ObserveSince(activated);
}
}  // namespace

void JobCompleted(SteadyTime activated) { JobEnded(Default().jobs_completed, activated); }
void JobFailed(SteadyTime activated) { JobEnded(Default().jobs_failed, activated); }

void MqttPublished(int qos, bool ok, SteadyTime started) {
  Metrics& m = Default();
  m.mqtt_publish[static_cast<size_t>(std::clamp(qos, 0, 2))][ok ? 0 : 1].Add();
  m.mqtt_publish_duration.ObserveSince(started);
}

void ScriptEvaluated(bool ok, SteadyTime started) {
  Metrics& m = Default();
  m.script_evaluations[ok ? 0 : 1].Add();
  m.script_duration.ObserveSince(started);
}

void GatewayRequest(GatewayMethod method, int grpc_code) {
  const int code = grpc_code >= 0 && grpc_code < kGrpcCodes ? grpc_code : 2;  // UNKNOWN
  Default().gateway_requests[static_cast<size_t>(method)][static_cast<size_t>(code)].Add();
}

void PlatformRequest(int http_status) {
  const int slot = http_status >= 100 && http_status < 600 ? http_status : 0;
  Default().platform_requests[static_cast<size_t>(slot)].Add();
}

}  // namespace ostrel::metrics
