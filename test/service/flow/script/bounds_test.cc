// The bounds of an evaluation (time, heap, a stop of the service) hold wherever the script is:
// in its own code or deep inside a built-in such as Array.prototype.join.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "service/flow/script/env.h"
#include "service/flow/script/pool.h"
#include "service/flow/script/script.h"
#include "test/support/process.h"
#include "test/support/sanitizer.h"

namespace ostrel::flow::script {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ::testing::StartsWith;

constexpr auto kTimeout = 1s;
constexpr size_t kCap = size_t{32} << 20;
// Longer than any bound here by far: an evaluation still running then is unbounded.
constexpr auto kHopeless = 30s;

class ScriptBoundsTest : public ::testing::Test {
 protected:
  void SetUp() override { SetScriptLimits({kTimeout, kCap}); }
  void TearDown() override {
    ResumeScripts();
    SetScriptLimits(ScriptLimits{});
  }
};

struct Outcome {
  Result<ScriptValue> result;
  Clock::duration took;
};

// Runs program on a thread of its own and waits for it at most kHopeless. An evaluation that
// never ends cannot be ended from here, so the test binary stops rather than hang.
class Evaluation {
 public:
  explicit Evaluation(std::string program) : program_(std::move(program)) {
    thread_ = std::thread([this] {
      const auto start = Clock::now();
      auto r = script::Run(program_, util::json::List{util::json::Value(util::json::Map{})});
      done_.set_value(Outcome{std::move(r), Clock::now() - start});
    });
  }
  ~Evaluation() {
    if (thread_.joinable()) (void)Wait();
  }
  // CPU time the evaluation's thread has used so far.
  std::chrono::nanoseconds CpuTime() {
    clockid_t clock;
    timespec ts{};
    if (pthread_getcpuclockid(thread_.native_handle(), &clock) != 0 ||
        clock_gettime(clock, &ts) != 0) {
      return {};
    }
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
  }
  Outcome Wait() {
    auto outcome = done_.get_future();
    if (outcome.wait_for(kHopeless) != std::future_status::ready) {
      std::fprintf(stderr, "evaluation still running after %lld s, cannot end it: %s\n",
                   static_cast<long long>(kHopeless.count()), program_.c_str());
      std::abort();
    }
    thread_.join();
    return outcome.get();
  }

 private:
  std::string program_;
  std::promise<Outcome> done_;
  std::thread thread_;
};

std::string Handler(std::string_view body) {
  return "function handler(c) { " + std::string(body) + " }";
}

TEST_F(ScriptBoundsTest, TheDeadlineHoldsInsideBuiltIns) {
  const char* bodies[] = {
      "while (true) new Array(1000000).join('x')",
      "while (true) { try { new Array(1000000).join('x') } catch (e) {} }",
      "var s = new Array(100001).join('x'); while (true) s.split('').reverse().join('')",
      ("var o = []; for (var i = 0; i < 100000; i++) o.push({k: i});"
       " while (true) JSON.stringify(o)"),
      "while (true) /(a+)+b/.exec('aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa')",
      "return /(?:a|a)*b/.test(new Array(40).join('a'))",
      "return [1, 2].sort(function () { while (true) new Array(100000).join('x') })",
  };
  for (const char* body : bodies) {
    SCOPED_TRACE(body);
    Outcome out = Evaluation(Handler(body)).Wait();
    ASSERT_FALSE(out.result.ok());
    EXPECT_EQ(out.result.error().Text(), "脚本函数执行错误,RangeError: execution timeout");
    EXPECT_LT(out.took, kTimeout + 4s);
  }
  // The program's own top level is bounded too.
  Outcome top =
      Evaluation("while (true) new Array(1000000).join('x'); function handler(c) {}").Wait();
  ASSERT_FALSE(top.result.ok());
  EXPECT_EQ(top.result.error().Text(), "脚本执行错误,RangeError: execution timeout");

  // The next evaluation works.
  auto next = script::Run(Handler("return _.max([1, 2]) + moment.utc(0).year()"),
                          util::json::List{util::json::Value(util::json::Map{})});
  ASSERT_TRUE(next.ok()) << next.error().Text();
  EXPECT_EQ(next->text, "1972");
}

// Resident memory of the process, from /proc/self/status (kB lines such as "VmRSS:  1234 kB").
size_t StatusBytes(const char* field) {
  const long kib = testing::ProcField("/proc/self/status", field);
  return kib < 0 ? 0 : static_cast<size_t>(kib) << 10;
}

// Peak resident memory since the last reset (writing 5 to clear_refs resets it).
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

TEST_F(ScriptBoundsTest, TheHeapCapHoldsInsideBuiltIns) {
  SetScriptLimits({10s, kCap});
  const char* bodies[] = {
      ("var p = []; for (var i = 0; i < 100000; i++) p.push('x');"
       " var a = []; while (true) a.push(p.join(a.length))"),
      "var a = []; while (true) a.push([a.length, 'xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx'].join('-'))",
      "var a = []; while (true) a.push({k: a.length})",
      "var s = 'x'; while (true) s = [s, s].join('')",
  };
  for (const char* body : bodies) {
    SCOPED_TRACE(body);
    const size_t before = StatusBytes("VmRSS:");
    ResetPeak();
    Outcome out = Evaluation(Handler(body)).Wait();
    const size_t peak = StatusBytes("VmHWM:");
    ASSERT_FALSE(out.result.ok());
    EXPECT_THAT(out.result.error().Text(), StartsWith("脚本函数执行错误,"));
    if (testing::kAddressSanitizer) {
      // Slowed down, a script may meet its time-out before the cap; the resident size holds the
      // sanitizer's quarantine.
      EXPECT_THAT(out.result.error().Text(),
                  ::testing::AnyOf(::testing::HasSubstr("alloc"), ::testing::HasSubstr("timeout")));
      continue;
    }
    EXPECT_THAT(out.result.error().Text(), ::testing::HasSubstr("alloc"));
    // The heap may take the cap; the rest is the slack of the environments waiting in the pool.
    EXPECT_LT(peak, before + kCap + (size_t{16} << 20))
        << "peak " << (peak >> 20) << " MiB, before " << (before >> 20) << " MiB";
    EXPECT_LT(out.took, 10s);
  }
  auto next =
      script::Run(Handler("return 'ok'"), util::json::List{util::json::Value(util::json::Map{})});
  ASSERT_TRUE(next.ok()) << next.error().Text();
}

}  // namespace
}  // namespace ostrel::flow::script

namespace ostrel::flow::script {
namespace {

constexpr const char* kStopped =
    "脚本函数执行错误,RangeError: execution stopped: the service is stopping";

TEST_F(ScriptBoundsTest, AStopEndsARunningScriptWhereverItIs) {
  SetScriptLimits(ScriptLimits{});  // 10 s: only the stop can end these soon
  for (const char* body : {"while (true) new Array(1000000).join('x')", "while (true) {}"}) {
    SCOPED_TRACE(body);
    // An environment waits in the pool, so the runaway's thread does not build one (which takes
    // a while under the sanitizers, and a stop then would end the building, not the script).
    ASSERT_TRUE(
        script::Run(Handler("return 'ok'"), util::json::List{util::json::Value(util::json::Map{})})
            .ok());
    Evaluation runaway(Handler(body));
    // Well inside the script: its thread has run for a while.
    ASSERT_TRUE(testing::WaitUntil([&] { return runaway.CpuTime() > 300ms; }, 20s));
    const auto stop = Clock::now();
    StopScripts(0ms);
    Outcome out = runaway.Wait();
    const auto took = Clock::now() - stop;
    ResumeScripts();
    ASSERT_FALSE(out.result.ok());
    EXPECT_EQ(out.result.error().Text(), kStopped);
    EXPECT_LT(took, 3s);
  }
  auto next =
      script::Run(Handler("return 'ok'"), util::json::List{util::json::Value(util::json::Map{})});
  ASSERT_TRUE(next.ok()) << next.error().Text();
}

// The jobs drained after a stop still run their ordinary scripts; a runaway one gets the grace.
TEST_F(ScriptBoundsTest, AfterAStopEachEvaluationHasTheGrace) {
  SetScriptLimits(ScriptLimits{});
  StopScripts(500ms);
  for (int i = 0; i < 3; ++i) {
    auto quick = script::Run(Handler("return moment.utc(0).year() + _.max([1, 2])"),
                             util::json::List{util::json::Value(util::json::Map{})});
    ASSERT_TRUE(quick.ok()) << quick.error().Text();
    EXPECT_EQ(quick->text, "1972");
  }
  Outcome runaway = Evaluation(Handler("while (true) new Array(1000000).join('x')")).Wait();
  ASSERT_FALSE(runaway.result.ok());
  EXPECT_EQ(runaway.result.error().Text(), kStopped);
  EXPECT_LT(runaway.took, 4s);
}

// The bounds belong to an evaluation, not to building its environment ahead of time: a heap being
// built long after a stop, or under a time limit shorter than the building, must still come out
// whole (Duktape cannot unwind a heap whose set-up allocations fail part-way).
TEST_F(ScriptBoundsTest, BuildingAnEnvironmentIsNeverCutShort) {
  SetScriptLimits({0ms, kCap});
  StopScripts(0ms);
  for (auto libraries : {script::Libraries::kNone, script::Libraries::kLoaded}) {
    auto env = script::CurrentPool()->Build(libraries);
    ASSERT_TRUE(env.ok()) << env.error().Text();
  }
  ResumeScripts();
  auto late = script::Run(Handler("while (true) {}"),
                          util::json::List{util::json::Value(util::json::Map{})});
  ASSERT_FALSE(late.ok());
  EXPECT_THAT(late.error().Text(), ::testing::EndsWith(",RangeError: execution timeout"));
}

}  // namespace
}  // namespace ostrel::flow::script
