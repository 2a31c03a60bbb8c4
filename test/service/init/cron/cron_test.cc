/*
 * Exercises an interval scheduler: when the next activation falls, which specs are accepted, and
 * how runs, skips and stopping behave. The threaded tests add a job, start the scheduler and poll
 * with WaitUntil rather than sleep for a fixed time. A Gate holds a job inside its run so that the
 * scheduler can be examined meanwhile. Stop returns a signal that fires once no run is going; jobs
 * capture test locals by reference, so the tests wait for it before those locals go.
 */
#include "service/init/cron/cron.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "service/logger/logger.h"
#include "test/support/captured_log.h"
#include "test/support/gate.h"
#include "test/support/process.h"

namespace ostrel::init::cron {
namespace {

using namespace std::chrono_literals;
using ostrel::testing::Gate;
using ostrel::testing::OpenOnExit;
using ostrel::testing::WaitUntil;

TEST(NextActivation, FallsOnWholeSecondsForIntervalsOfASecondOrMore) {
  const util::clock::TimePoint t{std::chrono::milliseconds(100'700)};  // 100.7 s after the epoch
  // 100.7 s plus 60 s is 160.7 s, and dropping the fraction gives 160 s. With 1 s the result is
  // 101 s, only 0.3 s away.
  EXPECT_EQ(NextActivation(t, 60s), util::clock::TimePoint(160s));
  EXPECT_EQ(NextActivation(t, 1s), util::clock::TimePoint(101s));
  // Below a second the sum is left alone at 100.8 s; cut to whole seconds it would be 100 s, which
  // lies before t.
  EXPECT_EQ(NextActivation(t, 100ms), t + 100ms);
}

TEST(Cron, AcceptsOnlyEveryIntervals) {
  Cron c;
  for (const char* spec : {"* * * * * *", "@every", "@every ", "@every 1x", "@every -1s",
                           "@every 0s", "@daily", "every 60s"}) {
    EXPECT_FALSE(c.AddFunc(spec, [] {}).ok()) << spec;
  }
  auto id = c.AddFunc("@every 60s", [] {});
  ASSERT_TRUE(id.ok()) << id.error().Text();
  auto bad = c.AddFunc("@every 1x", [] {});
  // The message quotes the whole spec, then the parser's own error, which names only the part
  // after "@every ".
  EXPECT_EQ(bad.error().Text(),
            "failed to parse duration @every 1x: time: unknown unit \"x\" in duration \"1x\"");
}

TEST(Cron, RunsEachActivationOnAThreadOfItsOwn) {
  Cron c;
  std::mutex mu;
  std::set<std::thread::id> threads;
  std::atomic<int> runs{0};
  // Taken before the job is added, so the measured delay can only come out longer than the true
  // one and the lower bound below stays valid.
  const auto start = std::chrono::steady_clock::now();
  std::atomic<int64_t> first_after_ms{-1};
  ASSERT_TRUE(c.AddFunc("@every 30ms", [&] {
                 if (runs == 0) {
                   first_after_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - start)
                                        .count();
                 }
                 std::lock_guard lk(mu);
                 threads.insert(std::this_thread::get_id());
                 // Counted last, after the thread id is stored, so three counted runs mean three
                 // recorded ids.
                 ++runs;
               }).ok());
  c.Start();
  ASSERT_TRUE(WaitUntil([&] { return runs >= 3; }, 5s));
  const StopSignal done = c.Stop();
  EXPECT_TRUE(done.WaitFor(5s));
  EXPECT_EQ(done.Err(), "context canceled");
  // The first run comes one interval after the start, not at once.
  EXPECT_GE(first_after_ms.load(), 25);
  std::lock_guard lk(mu);
  EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
}

TEST(Cron, SkipsAnActivationWhileThePreviousRunIsGoing) {
  Cron c;
  Gate gate;
  std::atomic<int> concurrent{0};
  std::atomic<int> most{0};
  ASSERT_TRUE(c.AddFunc("@every 10ms", [&] {
                 const int now = ++concurrent;
                 if (now > most) most = now;
                 gate.Wait();
                 --concurrent;
               }).ok());
  c.Start();
  // The first run is stuck at the gate, so activations that come due meanwhile are counted as
  // skipped and are not queued.
  ASSERT_TRUE(WaitUntil([&] { return c.GetStats().skipped >= 3; }, 5s));
  EXPECT_EQ(c.GetStats().started, 1);
  gate.Open();
  ASSERT_TRUE(WaitUntil([&] { return c.GetStats().started >= 2; }, 5s));
  c.Stop().WaitFor(5s);
  EXPECT_EQ(most.load(), 1);
}

TEST(Cron, StopDoesNotWaitForARunningJobAndStartsNoMore) {
  Cron c;
  Gate gate;
  std::atomic<bool> inside{false};
  ASSERT_TRUE(c.AddFunc("@every 10ms", [&] {
                 inside = true;
                 gate.Wait();
               }).ok());
  c.Start();
  ASSERT_TRUE(WaitUntil([&] { return inside.load(); }, 5s));
  const StopSignal done = c.Stop();
  // The run is still at the gate, so the signal has not fired, and Err stays empty until it does.
  EXPECT_FALSE(done.Fired());
  EXPECT_EQ(done.Err(), "");
  const auto started = c.GetStats().started;
  gate.Open();
  EXPECT_TRUE(done.WaitFor(5s));
  EXPECT_EQ(c.GetStats().started, started);
}

TEST(InitCron, ReportsTheStopSignalThatHasAlreadyFired) {
  ostrel::testing::CaptureLog log;
  auto provided = InitCron();
  ASSERT_TRUE(provided.ok());
  auto [c, clean] = std::move(*provided);
  // No job, so no run can be going: the signal fires within Stop and the clean-up reports it.
  clean();
  EXPECT_NE(log.Text().find("cron stop error: context canceled"), std::string::npos) << log.Text();
}

TEST(InitCron, StartsTheSchedulerAndDoesNotWaitForARunningSweep) {
  ostrel::testing::CaptureLog log;
  Gate gate;
  std::atomic<bool> inside{false};
  auto provided = InitCron();
  ASSERT_TRUE(provided.ok());
  auto [c, clean] = std::move(*provided);
  // Declared after the scheduler and so destroyed before it: if an assertion returns early, the
  // blocked job is let go first.
  OpenOnExit release{gate};
  ASSERT_TRUE(c->AddFunc("@every 10ms", [&] {
                 inside = true;
                 gate.Wait();
               }).ok());
  ASSERT_TRUE(WaitUntil([&] { return inside.load(); }, 5s));  // already started
  // The run holds the signal back: the clean-up returns at once and has nothing to report.
  clean();
  EXPECT_EQ(log.Text().find("cron stop error"), std::string::npos) << log.Text();
  gate.Open();
  EXPECT_TRUE(c->Stop().WaitFor(5s));
}

}  // namespace
}  // namespace ostrel::init::cron
