// The pool of environments: it starts no thread, serves an environment again after each
// evaluation, drops one that a bound ended, and after its stop builds one per evaluation.
#include "service/flow/script/pool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>

#include "service/flow/script/env.h"
#include "service/flow/script/script.h"

namespace ostrel::flow::script {
namespace {

using namespace std::chrono_literals;

// Linux lists each thread of the process as one entry in this directory, so the number of entries
// is the number of live threads.
size_t ThreadsOfThisProcess() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    ++n;
  }
  return n;
}

// With n = 10 the date moves to 2021-12-02 and the maximum is 10. The + joins them as strings,
// hence the "2021-12-0210" the tests expect.
constexpr const char* kBoth =
    "function handler(n) { return moment('2021-12-01').add(1, 'days').format('YYYY-MM-DD') + "
    "_.max([n, 9]) }";
constexpr const char* kNeither = "function handler(n) { return n + 1 }";

util::json::List Ten() { return util::json::List{util::json::Value(10)}; }

class EnvironmentPoolTest : public ::testing::Test {
 protected:
  void TearDown() override { SetScriptLimits(ScriptLimits{}); }
};

TEST_F(EnvironmentPoolTest, ServesEachEnvironmentAgainWithoutAThread) {
  // Counted before the pool exists, so a thread started by its construction, its installation or
  // the runs below would show as a difference.
  const size_t before = ThreadsOfThisProcess();
  auto pool = std::make_shared<EnvironmentPool>();
  InstallPool(pool);
  for (int i = 0; i < 3; ++i) {
    auto both = script::Run(kBoth, Ten());
    ASSERT_TRUE(both.ok()) << both.error().Text();
    EXPECT_EQ(both->text, "2021-12-0210");
    auto neither = script::Run(kNeither, Ten());
    ASSERT_TRUE(neither.ok()) << neither.error().Text();
    EXPECT_EQ(neither->text, "11");
  }
  EXPECT_EQ(ThreadsOfThisProcess(), before);

  // One environment of each kind served the three evaluations of its script; the kind without
  // libraries loaded is far smaller.
  auto loaded = pool->Take(kBoth);
  auto lazy = pool->Take(kNeither);
  ASSERT_TRUE(loaded.ok() && lazy.ok());
  EXPECT_EQ((*loaded)->libraries(), Libraries::kLoaded);
  // The loop ran each script three times, so a count of 3 means a single heap served them all; a
  // heap built per run would show less.
  EXPECT_EQ((*loaded)->Evaluations(), 3);
  EXPECT_EQ((*lazy)->libraries(), Libraries::kLazy);
  EXPECT_EQ((*lazy)->Evaluations(), 3);
  EXPECT_LT((*lazy)->HeapBytes() + 1'000'000, (*loaded)->HeapBytes());
}

// Only the choice of heap depends on the text: a script that reaches a library without naming it
// gets it all the same.
TEST_F(EnvironmentPoolTest, TheTextChoosesTheKindOfEnvironment) {
  // A library name counts only as a whole identifier: my_, $_, _x and momentous contain the
  // letters but are other names, so they stay lazy.
  const struct {
    const char* text;
    Libraries kind;
  } cases[] = {
      {"moment(c.d)", Libraries::kLoaded},
      {"_.max(c.n)", Libraries::kLoaded},
      {"require('lodash')", Libraries::kLoaded},
      {"x = [_]", Libraries::kLoaded},
      {"c.moment_at + c.my_", Libraries::kLazy},
      {"c['n'] + $_ + _x + momentous", Libraries::kLazy},
      {"", Libraries::kLazy},
  };
  for (const auto& c : cases) EXPECT_EQ(EnvironmentPool::KindFor(c.text), c.kind) << c.text;

  auto pool = std::make_shared<EnvironmentPool>();
  InstallPool(pool);
  // The name is put together at run time, so the text selects a lazy heap, yet the lookup on the
  // global object must still find the library: 2021 + 10 = 2031.
  auto r = script::Run(
      "function handler(n) { return Function('return this')()['mom' + 'ent']"
      "('2021-12-01').year() + n }",
      Ten());
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->text, "2031");
}

TEST_F(EnvironmentPoolTest, AnEnvironmentABoundEndedIsDropped) {
  auto pool = std::make_shared<EnvironmentPool>();
  InstallPool(pool);
  // Leaves a used environment of the lazy kind in the pool. The two scripts below name no library
  // either, so they draw on the same kind.
  ASSERT_TRUE(script::Run(kNeither, Ten()).ok());
  SetScriptLimits({50ms, ScriptLimits{}.heapBytes});
  auto runaway = script::Run("function handler(n) { while (true) {} }", Ten());
  ASSERT_FALSE(runaway.ok());
  // The default time-out is back, so the doubling string meets the 8 MiB cap long before the clock
  // matters.
  SetScriptLimits({ScriptLimits{}.timeout, size_t{8} << 20});
  auto big = script::Run("function handler(n) { var s = 'x'; while (true) s = s + s }", Ten());
  ASSERT_FALSE(big.ok());
  SetScriptLimits(ScriptLimits{});

  auto env = pool->Take(kNeither);
  ASSERT_TRUE(env.ok()) << env.error().Text();
  // A count of zero shows a newly built heap; a survivor of the earlier runs would carry at least
  // one evaluation.
  EXPECT_EQ((*env)->Evaluations(), 0) << "a heap a bound ended served again";
}

TEST_F(EnvironmentPoolTest, AfterItsStopEachEvaluationGetsAFreshEnvironment) {
  auto pool = std::make_shared<EnvironmentPool>();
  InstallPool(pool);
  ASSERT_TRUE(script::Run(kBoth, Ten()).ok());
  pool->Stop();
  for (int i = 0; i < 3; ++i) {
    auto again = script::Run(kBoth, Ten());
    ASSERT_TRUE(again.ok()) << again.error().Text();
    EXPECT_EQ(again->text, "2021-12-0210");
    auto env = pool->Take(kBoth);
    ASSERT_TRUE(env.ok()) << env.error().Text();
    EXPECT_EQ((*env)->Evaluations(), 0);
    // Giving an environment back to a stopped pool must not keep it: the next round takes one
    // again and still expects a count of zero.
    pool->Give(std::move(*env));
  }
}

}  // namespace
}  // namespace ostrel::flow::script
