// The pool of prepared environments: nothing runs before its first use, its stop joins the thread
// that prepares environments, and evaluations go on after the stop.
#include "service/flow/script/pool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>

#include "service/flow/script/env.h"
#include "test/support/process.h"

namespace ostrel::flow::script {
namespace {

using namespace std::chrono_literals;

size_t ThreadsOfThisProcess() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    ++n;
  }
  return n;
}

constexpr const char* kBoth =
    "function handler(n) { return moment('2021-12-01').add(1, 'days').format('YYYY-MM-DD') + "
    "_.max([n, 9]) }";

TEST(EnvironmentPool, StopJoinsItsThreadAndEvaluationsGoOn) {
  const size_t before = ThreadsOfThisProcess();
  auto pool = std::make_shared<EnvironmentPool>();
  InstallPool(pool);
  EXPECT_EQ(ThreadsOfThisProcess(), before) << "a pool starts nothing before its first use";

  auto first = script::Run(kBoth, util::json::List{util::json::Value(10)});
  ASSERT_TRUE(first.ok()) << first.error().Text();
  EXPECT_EQ(first->text, "2021-12-0210");
  EXPECT_EQ(ThreadsOfThisProcess(), before + 1);

  // A loaded environment holds both libraries, a lazy one neither: the thread has prepared one
  // once Take hands out a heap far larger than a lazy one.
  auto lazy = pool->Build(Libraries::kLazy);
  ASSERT_TRUE(lazy.ok()) << lazy.error().Text();
  const size_t loadedAbove = (*lazy)->HeapBytes() + 400'000;
  auto prepared = [&] {
    auto env = pool->Take();
    return env.ok() && (*env)->HeapBytes() > loadedAbove;
  };
  ASSERT_TRUE(testing::WaitUntil(prepared, 10s));

  pool->Stop();
  // The join has returned; the kernel lists a joined thread a moment longer.
  EXPECT_TRUE(testing::WaitUntil([&] { return ThreadsOfThisProcess() == before; }, 5s))
      << ThreadsOfThisProcess() << " threads, " << before << " before the pool";

  // Stopped, the pool builds each environment on the caller's thread and prepares none.
  for (int i = 0; i < 3; ++i) {
    auto again = script::Run(kBoth, util::json::List{util::json::Value(12)});
    ASSERT_TRUE(again.ok()) << again.error().Text();
    EXPECT_EQ(again->text, "2021-12-0212");
    auto env = pool->Take();
    ASSERT_TRUE(env.ok()) << env.error().Text();
    EXPECT_LE((*env)->HeapBytes(), loadedAbove);
  }
  EXPECT_EQ(ThreadsOfThisProcess(), before);
}

}  // namespace
}  // namespace ostrel::flow::script
