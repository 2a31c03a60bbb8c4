/*
 * Tests the metrics from both ends: counters are filled directly or through the hook functions,
 * and the exported text is parsed back to see which names, labels and values a reader gets. Most
 * cases use a Metrics object of their own, while the hooks write to one process-wide set and are
 * checked by difference. The health tests step a manual clock, so that readiness and liveness
 * windows are crossed exactly without waiting.
 */
#include "service/metrics/metrics.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>

#include "service/metrics/health.h"
#include "test/support/exposition.h"

namespace ostrel::metrics {
namespace {

using namespace std::chrono_literals;
using ostrel::testing::ParseExposition;

// Joins the parser's complaints, one to a line, so that a failed assertion shows what was wrong
// with the text.
std::string Problems(const ostrel::testing::Exposition& e) {
  std::string out;
  for (const auto& p : e.problems) out += p + "\n";
  return out;
}

TEST(MetricsText, ParsesAndHoldsEveryFamilyWithItsType) {
  Metrics m;
  m.jobs_activated.Add(3);
  m.jobs_completed.Add(2);
  m.jobs_failed.Add(1);
  m.job_duration.Observe(3ms);
  // The indexes are the QoS and the result; this slot is read back below as qos "1", result "ok".
  m.mqtt_publish[1][0].Add(4);
  // 14 is the gRPC status code that the export names UNAVAILABLE.
  m.gateway_requests[static_cast<size_t>(GatewayMethod::kFailJob)][14].Add();
  m.platform_requests[404].Add(2);
  // Slot 0 stands for a request without an HTTP status and is exported with the code "none".
  m.platform_requests[0].Add();
  m.mqtt_connections.Set(7);

  const auto e = ParseExposition(m.Text("v9.9.9"));
  ASSERT_TRUE(e.problems.empty()) << Problems(e);

  const std::map<std::string, std::string> families = {
      {"ostrel_jobs_activated_total", "counter"},
      {"ostrel_jobs_completed_total", "counter"},
      {"ostrel_jobs_failed_total", "counter"},
      {"ostrel_job_duration_seconds", "histogram"},
      {"ostrel_mqtt_publish_total", "counter"},
      {"ostrel_mqtt_publish_duration_seconds", "histogram"},
      {"ostrel_mqtt_connections", "gauge"},
      {"ostrel_mqtt_connects_total", "counter"},
      {"ostrel_mqtt_connections_lost_total", "counter"},
      {"ostrel_script_evaluations_total", "counter"},
      {"ostrel_script_duration_seconds", "histogram"},
      {"ostrel_gateway_requests_total", "counter"},
      {"ostrel_platform_requests_total", "counter"},
      {"ostrel_build_info", "gauge"},
      {"process_cpu_seconds_total", "counter"},
      {"process_resident_memory_bytes", "gauge"},
      {"process_open_fds", "gauge"},
      {"process_max_fds", "gauge"},
      {"process_start_time_seconds", "gauge"},
  };
  // Checks that each listed family exists with its type; a family missing from the list does not
  // fail the test.
  for (const auto& [name, type] : families) {
    auto it = e.types.find(name);
    ASSERT_NE(it, e.types.end()) << name;
    EXPECT_EQ(it->second, type) << name;
  }

  EXPECT_EQ(e.Value("ostrel_jobs_activated_total"), 3);
  EXPECT_EQ(e.Value("ostrel_jobs_completed_total"), 2);
  EXPECT_EQ(e.Value("ostrel_jobs_failed_total"), 1);
  EXPECT_EQ(e.Value("ostrel_job_duration_seconds_count"), 1);
  EXPECT_EQ(e.Value("ostrel_mqtt_publish_total", {{"qos", "1"}, {"result", "ok"}}), 4);
  // A combination that was never counted is still exported, as 0, and is not left out.
  EXPECT_EQ(e.Value("ostrel_mqtt_publish_total", {{"qos", "2"}, {"result", "error"}}), 0);
  EXPECT_EQ(e.Value("ostrel_mqtt_connections"), 7);
  EXPECT_EQ(
      e.Value("ostrel_gateway_requests_total", {{"method", "FailJob"}, {"code", "UNAVAILABLE"}}),
      1);
  EXPECT_EQ(e.Value("ostrel_platform_requests_total", {{"code", "404"}}), 2);
  EXPECT_EQ(e.Value("ostrel_platform_requests_total", {{"code", "none"}}), 1);
  EXPECT_EQ(e.Value("ostrel_build_info", {{"version", "v9.9.9"}}), 1);
  // Process figures differ from run to run, so just their sign is checked. A missing sample reads
  // as 0 and fails too.
  EXPECT_GT(e.Value("process_resident_memory_bytes").value_or(0), 0);
  EXPECT_GT(e.Value("process_open_fds").value_or(0), 0);
  // Started within the last day, by the wall clock.
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  const double started = e.Value("process_start_time_seconds").value_or(0);
  // One second of slack allows for rounding between the two readings of the time.
  EXPECT_LE(started, now + 1);
  EXPECT_GT(started, now - 86400);
}

// Buckets are cumulative, so two neighbours are enough to place a value: 501 us is counted under
// 0.001 but not under 0.0005. 90 s exceeds the last finite bound of 60 and is counted under +Inf.
TEST(Histogram, EachObservationLandsInTheFirstBucketThatHoldsIt) {
  const struct {
    std::chrono::nanoseconds d;
    std::string le;     // the smallest bucket that counts it
    std::string below;  // the bucket right under it, which must not
  } cases[] = {
      {400us, "0.0005", ""},      {500us, "0.0005", ""},  // bounds are inclusive
      {501us, "0.001", "0.0005"}, {70ms, "0.1", "0.05"}, {2s, "2.5", "1"}, {90s, "+Inf", "60"},
  };
  for (const auto& c : cases) {
    // A new set for each row keeps earlier observations out of the counts.
    Metrics m;
    m.script_duration.Observe(c.d);
    const auto e = ParseExposition(m.Text("v"));
    ASSERT_TRUE(e.problems.empty()) << Problems(e);
    SCOPED_TRACE(c.le);
    EXPECT_EQ(e.Value("ostrel_script_duration_seconds_bucket", {{"le", c.le}}), 1);
    if (!c.below.empty()) {
      EXPECT_EQ(e.Value("ostrel_script_duration_seconds_bucket", {{"le", c.below}}), 0);
    }
    // The sum holds the exact duration in seconds, not a bucket bound. The fallback of -1 makes a
    // missing sample fail.
    EXPECT_DOUBLE_EQ(e.Value("ostrel_script_duration_seconds_sum").value_or(-1),
                     std::chrono::duration<double>(c.d).count());
  }
}

// The format is line based, so a raw newline in the help text or a raw quote in a label would
// break the parse.
TEST(Exposition, LabelValuesAreEscapedSoTheyReadBack) {
  Exposition out;
  out.Family("x_total", "counter", "help with \\ and\nnewline");
  out.Sample("x_total", {{"v", "a\"b\\c\nd"}}, uint64_t{5});
  const auto e = ParseExposition(out.text());
  ASSERT_TRUE(e.problems.empty()) << Problems(e);
  EXPECT_EQ(e.Value("x_total", {{"v", "a\"b\\c\nd"}}), 5);
}

TEST(Hooks, FillTheProcessWideSet) {
  // Other code in this process may have counted already, so the test records the values first and
  // compares increases.
  const Metrics& m = Default();
  const uint64_t completed = m.jobs_completed.Value();
  const uint64_t failed = m.jobs_failed.Value();
  // The last cumulative bucket holds the total number of observations.
  const uint64_t observed = m.job_duration.Read().cumulative.back();
  JobCompleted(std::chrono::steady_clock::now());
  JobFailed(SteadyTime{});  // no activation time: counted, no duration
  EXPECT_EQ(m.jobs_completed.Value(), completed + 1);
  EXPECT_EQ(m.jobs_failed.Value(), failed + 1);
  // Up by one, not two: the failed job had no start time to measure from.
  EXPECT_EQ(m.job_duration.Read().cumulative.back(), observed + 1);

  // Index 0 is kActivateJobs and index 2 is the UNKNOWN status, where the code 99 is expected to
  // land.
  const uint64_t unknown = m.gateway_requests[0][2].Value();
  GatewayRequest(GatewayMethod::kActivateJobs, 99);  // out of range: UNKNOWN
  EXPECT_EQ(m.gateway_requests[0][2].Value(), unknown + 1);
}

class HealthTest : public ::testing::Test {
 protected:
  // Must stay above health_, because members are built in order of declaration and health_ is
  // constructed with this clock.
  util::clock::ManualClock clock_{util::clock::TimePoint(std::chrono::hours(1000))};
  Health health_{clock_};
};

// The steps build on each other. The window includes its bound: 30 s after an answer is still
// ready, and one second more is not. A failed poll ends readiness at once, and a later answer of 0
// restores it.
TEST_F(HealthTest, ReadyFollowsTheLastPollWithinTheWindow) {
  const struct {
    const char* step;
    int code;  // -1: no poll, only time passes
    std::chrono::seconds advance;
    bool ready;
    std::string reason;
  } steps[] = {
      {"before any poll", -1, 0s, false, "no poll answered yet"},
      {"answered", 0, 0s, true, "ready"},
      {"still within the window", -1, 30s, true, "ready"},
      {"silent too long", -1, 1s, false, "gateway silent for 31 s"},
      {"answered again", 0, 0s, true, "ready"},
      {"gateway down", 14, 0s, false, "gateway unreachable"},
      {"deadline", 4, 0s, false, "gateway unreachable"},
      {"back", 0, 0s, true, "ready"},
      {"credentials refused", 16, 0s, false, "credentials refused (UNAUTHENTICATED)"},
      {"permission", 7, 0s, false, "credentials refused (PERMISSION_DENIED)"},
      {"other", 13, 0s, false, "gateway answered INTERNAL"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.step);
    clock_.Advance(s.advance);
    if (s.code >= 0) health_.PollAnswered(s.code);
    const auto v = health_.Ready();
    EXPECT_EQ(v.ok, s.ready);
    EXPECT_EQ(v.reason, s.reason);
  }
  // A good poll first, so that stopping is the sole reason left for not being ready.
  health_.PollAnswered(0);
  health_.SetStopping();
  EXPECT_EQ(health_.Ready().reason, "stopping");
  EXPECT_FALSE(health_.Ready().ok);
}

TEST_F(HealthTest, LiveWhileTheLoopTicksWithinTheBound) {
  EXPECT_TRUE(health_.Live().ok);  // counts from the start until the first tick
  // The bound is 60 s, so this gives the 61 s named in the reason below.
  clock_.Advance(Health::kLiveBound + 1s);
  EXPECT_FALSE(health_.Live().ok);
  EXPECT_EQ(health_.Live().reason, "worker loop stalled for 61 s");
  health_.Tick();
  EXPECT_TRUE(health_.Live().ok);
  // Exactly at the bound, counted from the tick, the loop still counts as live.
  clock_.Advance(Health::kLiveBound);
  EXPECT_TRUE(health_.Live().ok);
}

TEST_F(HealthTest, EveryTickReachesTheObserverUntilItIsCleared) {
  struct Count final : TickObserver {
    int ticks = 0;
    void OnTick() override { ++ticks; }
  } observer;
  health_.Tick();
  health_.SetTickObserver(&observer);
  health_.Tick();
  health_.Tick();
  // health_ outlives the local observer, so it must let go of the pointer before the test returns.
  // Of the four ticks, the first and last fall outside the registration.
  health_.SetTickObserver(nullptr);
  health_.Tick();
  EXPECT_EQ(observer.ticks, 2);
}

}  // namespace
}  // namespace ostrel::metrics
