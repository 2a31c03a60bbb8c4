// The workflow engine client and its job worker against the development gateway, in process,
// over a real loopback gRPC channel.
#include "service/init/zeebe/zeebe.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "service/config/config.h"
#include "service/init/zeebe/rpc.h"
#include "service/logger/logger.h"
#include "test/support/captured_log.h"
#include "test/support/gate.h"
#include "test/support/process.h"
#include "tools/devgateway/devgateway.h"

namespace ostrel::init::zeebe {
namespace {

using ostrel::testing::Gate;
using ostrel::testing::OpenOnExit;
using ostrel::testing::WaitUntil;
using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The log texts matched below contain this name, as in "job worker default of mqtt", so a new
// value has to be changed there as well.
constexpr const char* kType = "mqtt";

// Makes a plaintext client without any worker settings of its own; tests that need quick polling
// pass FastOptions() to NewJobWorker instead.
std::shared_ptr<Client> Connect(int port) {
  auto client = NewClient(
      {.GatewayAddress = fmt::format("127.0.0.1:{}", port), .UsePlaintextConnection = true});
  EXPECT_TRUE(client.ok()) << client.error().Text();
  return *client;
}

// Quick polling for tests; everything else as in service.
JobWorkerOptions FastOptions() {
  JobWorkerOptions options;
  options.PollInterval = milliseconds(20);
  options.RequestTimeout = seconds(2);
  // The 200 ms ceiling lets a worker whose polls have failed try again many times within the ten
  // seconds that most waits here allow.
  options.PollBackoff = {.Min = milliseconds(20), .Max = milliseconds(200)};
  return options;
}

// A handler that counts itself running, waits for gate and completes its job.
JobHandler HeldHandler(Gate& gate, std::atomic<int>& running) {
  // Both captures are references, so gate and running must be declared before the worker that uses
  // this handler and outlive it.
  return [&gate, &running](JobClient& jobs, const ActivatedJob& job) {
    // Nothing counts this down again, so the number is of handlers started so far; a test that
    // wants the number running at one moment needs a handler that also decrements.
    ++running;
    gate.Wait();
    // An Error converts to true when something went wrong, so EXPECT_FALSE on a command asserts
    // that it succeeded.
    EXPECT_FALSE(jobs.CompleteJob(Context::Background(), job.Key, "{}"));
  };
}

// Gives each test its own gateway on its own port and a client connected to it, so jobs, counters
// and failures recorded by one test do not show up in another.
class ZeebeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 leaves the choice of port to Start, which returns the one in use. A fatal failure in
    // SetUp makes gtest skip the test body, so tests can rely on port_ and client_.
    auto port = gateway_.Start(0);
    ASSERT_TRUE(port.ok()) << port.error().Text();
    port_ = *port;
    client_ = Connect(port_);
  }

  // Members are destroyed in reverse order, so the client goes before the gateway it talks to.
  // Keep the gateway declared first.
  devgateway::DevGateway gateway_;
  int port_ = 0;
  std::shared_ptr<Client> client_;
};

// Completions sent without waiting: every answer is handled before AwaitClose returns, and a
// refused one reaches its continuation on a handler thread, where failing the job may block.
TEST_F(ZeebeTest, CompletionsSentWithoutWaitingAreAllAnsweredBeforeAwaitCloseReturns) {
  // The number of jobs that complete: the slow one and the 39 made by the loop from 1. The refused
  // job comes on top, hence kJobs + 1 = 41 further down.
  constexpr int kJobs = 40;
  // Its continuation outlasts the stop's grace for the poll under way.
  const int64_t slow = gateway_.EnqueueJob(kType, "{}", "{}");
  for (int i = 1; i < kJobs; ++i) gateway_.EnqueueJob(kType, "{}", "{}");
  // With a single retry, failing the job sends 0 retries and it is not handed out again. That is
  // why exactly one failure and one outcome are expected for it.
  const int64_t refused = gateway_.EnqueueJob(kType, R"({"refuse":"yes"})", "{}", 1);

  // Guards the set and the map, which handlers, continuations and finally the test body use from
  // different threads.
  std::mutex mu;
  std::set<std::thread::id> handlerThreads;  // one, below
  std::map<int64_t, std::string> outcomes;
  std::thread::id refusalThread;
  auto worker = client_->NewJobWorker(
      kType,
      [&](JobClient& jobs, const ActivatedJob& job) {
        {
          std::lock_guard lock(mu);
          handlerThreads.insert(std::this_thread::get_id());
        }
        const bool refuse = job.CustomHeaders.find("refuse") != std::string::npos;
        // The gateway knows no such key and refuses the completion.
        jobs.CompleteJobThen(
            Context::Background(), refuse ? job.Key + 1'000'000 : job.Key, "{}",
            [&, job](const Error& err) {
              if (job.Key == slow) std::this_thread::sleep_for(milliseconds(400));
              if (err) {
                refusalThread = std::this_thread::get_id();
                // This call waits for the gateway's answer, so it is made before mu is taken;
                // otherwise it would hold up everything else that needs the lock.
                EXPECT_FALSE(FailJob(Context::Background(), jobs, job, err.Text()));
              }
              std::lock_guard lock(mu);
              outcomes[job.Key] = err ? err.Text() : "completed";
            });
      },
      [] {
        JobWorkerOptions options = FastOptions();
        // With one handler thread, the last check can tell where the refusal's continuation ran:
        // its id must equal the single id the handler recorded.
        options.Concurrency = 1;
        return options;
      }());
  // Waits only until the jobs are handed out, not until they are answered. Some completions may
  // still be under way at Close, and AwaitClose has to see them through.
  ASSERT_TRUE(WaitUntil([&] { return gateway_.ActivatedCount() >= kJobs + 1; }, seconds(10)));
  worker->Close();
  worker->AwaitClose();

  std::lock_guard lock(mu);
  // One outcome for each of the 41 jobs means that every continuation, the sleeping one included,
  // had finished when AwaitClose returned.
  ASSERT_EQ(outcomes.size(), static_cast<size_t>(kJobs + 1));
  EXPECT_THAT(outcomes[refused], StartsWith("rpc error: code = NotFound"));
  EXPECT_EQ(gateway_.Completed().size(), static_cast<size_t>(kJobs));
  ASSERT_EQ(gateway_.Failed().size(), 1u);
  EXPECT_EQ(gateway_.Failed()[0].Key, refused);
  EXPECT_EQ(handlerThreads, std::set<std::thread::id>{refusalThread});
}

// Runs one job that completes, one that fails from three retries down to none and one that fails
// on its last retry, then checks what the gateway recorded and what the handler was given. A job
// of another type must stay untouched.
TEST_F(ZeebeTest, CompletesAndFailsJobsItActivates) {
  const int64_t ok_key =
      gateway_.EnqueueJob(kType, R"({"config":"{}"})", R"({"a":1})", 3, "proc_1", "Task_1");
  const int64_t fail_key = gateway_.EnqueueJob(kType, R"({"fail":"yes"})", "{}", 3);
  const int64_t last_key = gateway_.EnqueueJob(kType, R"({"fail":"yes"})", "{}", 1);
  gateway_.EnqueueJob("other-type", "{}", "{}");

  std::mutex mu;
  std::map<int64_t, ActivatedJob> seen;
  auto worker = client_->NewJobWorker(
      kType,
      [&](JobClient& jobs, const ActivatedJob& job) {
        {
          std::lock_guard lock(mu);
          // A later delivery overwrites the earlier one, so the failing job is kept as last seen.
          // The completed job is delivered once and still shows its 3 retries below.
          seen[job.Key] = job;
        }
        const Context ctx = Context::Background();
        // The reason holds percent signs on purpose: it must arrive at the gateway as written, not
        // be taken as a format string.
        Error err = job.CustomHeaders.find("fail") != std::string::npos
                        ? FailJob(ctx, jobs, job, "boom %d 100%")
                        : jobs.CompleteJob(ctx, job.Key, R"({"a":1,"Task_1":{"ok":true}})");
        EXPECT_FALSE(err) << err.Text();
      },
      FastOptions());

  // A failed job with retries left comes back at once and fails again, down to an incident.
  ASSERT_TRUE(WaitUntil(
      [&] { return gateway_.Completed().size() == 1 && gateway_.Incidents().size() == 2; },
      seconds(10)));
  worker->Close();
  worker->AwaitClose();

  const auto completed = gateway_.Completed();
  EXPECT_EQ(completed[0].Key, ok_key);
  EXPECT_EQ(completed[0].Variables, R"({"a":1,"Task_1":{"ok":true}})");

  // Failures of the two jobs may be recorded interleaved, so they are grouped by key; within a key
  // the order is kept.
  std::map<int64_t, std::vector<int32_t>> retries;
  for (const auto& f : gateway_.Failed()) {
    retries[f.Key].push_back(f.Retries);
    EXPECT_EQ(f.ErrorMessage, "boom %d 100%");
  }
  // The job is delivered with 3, 2 and 1 retries, and each failure reports one less: 2, 1, 0. The
  // last of these raises the incident.
  EXPECT_EQ(retries[fail_key], (std::vector<int32_t>{2, 1, 0}));
  EXPECT_EQ(retries[last_key], (std::vector<int32_t>{0}));
  std::set<int64_t> incidents;
  for (const auto& i : gateway_.Incidents()) incidents.insert(i.JobKey);
  EXPECT_EQ(incidents, (std::set<int64_t>{fail_key, last_key}));

  // The job a handler sees, field by field; the other type is never handed out.
  std::lock_guard lock(mu);
  ASSERT_EQ(seen.count(ok_key), 1u);
  const ActivatedJob& job = seen[ok_key];
  EXPECT_EQ(job.Type, kType);
  EXPECT_EQ(job.BpmnProcessId, "proc_1");
  EXPECT_EQ(job.ElementId, "Task_1");
  EXPECT_EQ(job.CustomHeaders, R"({"config":"{}"})");
  EXPECT_EQ(job.Variables, R"({"a":1})");
  EXPECT_EQ(job.Worker, "default");
  EXPECT_EQ(job.Retries, 3);
  EXPECT_GT(job.Deadline, 0);
  // Three keys of this type were enqueued; a fourth here would be the job of the other type.
  EXPECT_EQ(seen.size(), 3u);
}

// A failure reason can quote a whole template; one past the gateway's message limit must not leave
// the job activated with its failure lost, so the reason is cut to a bounded size, in whole
// characters.
TEST_F(ZeebeTest, AFailureReasonTooLongForTheGatewayIsCutNotLost) {
  const int64_t key = gateway_.EnqueueJob(kType, "{}", "{}", 3);
  // After this prefix the text is built from one character of three bytes, which lets the check at
  // the end find a split character by arithmetic. The loop stops at 5 << 20, or 5,242,880 bytes,
  // or just above.
  std::string reason = "变量替换错误,";
  while (reason.size() < (size_t{5} << 20)) reason += "界";
  // Kept outside the handler so that, if nothing reaches the gateway, the failed wait can print
  // the error FailJob returned.
  Error failed;
  auto worker = client_->NewJobWorker(
      kType,
      [&](JobClient& jobs, const ActivatedJob& job) {
        failed = FailJob(Context::Background(), jobs, job, reason);
      },
      FastOptions());
  ASSERT_TRUE(WaitUntil([&] { return !gateway_.Failed().empty(); }, seconds(10)))
      << "the failure did not reach the gateway: " << failed.Text();
  worker->Close();
  worker->AwaitClose();
  EXPECT_FALSE(failed) << failed.Text();
  // The job has retries left and may fail again before the worker closes, so the first recorded
  // failure is the one examined.
  const devgateway::FailedJob sent = gateway_.Failed().front();
  EXPECT_EQ(sent.Key, key);
  // The bound is 65,536 bytes and covers the whole message, including the tail that tells the full
  // length.
  EXPECT_LE(sent.ErrorMessage.size(), size_t{64} << 10);
  const std::string tail = fmt::format("... ({} bytes in all)", reason.size());
  ASSERT_THAT(sent.ErrorMessage, ::testing::EndsWith(tail));
  const std::string kept = sent.ErrorMessage.substr(0, sent.ErrorMessage.size() - tail.size());
  // What comes before the tail must be an unchanged beginning of the reason, wherever the cut
  // fell.
  EXPECT_EQ(kept, reason.substr(0, kept.size()));
  // Past the prefix every character takes three bytes, so a remainder of 1 or 2 would mean that
  // the cut fell inside one.
  EXPECT_EQ((kept.size() - std::string("变量替换错误,").size()) % 3, 0u) << "a character was cut";
}

// Blocks every handler at a gate so that the two limits can be read off while nothing finishes:
// the handlers that run at once and the jobs taken from the gateway.
TEST_F(ZeebeTest, RunsAtMostFourHandlersAndHoldsAtMostMaxJobsActive) {
  constexpr int kJobs = 40;
  for (int i = 0; i < kJobs; ++i) gateway_.EnqueueJob(kType, "{}", "{}");

  Gate gate;
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  JobWorkerOptions options = FastOptions();  // 4 handlers, 32 jobs in hand: the defaults
  auto worker = client_->NewJobWorker(
      kType,
      [&](JobClient& jobs, const ActivatedJob& job) {
        const int now = ++running;
        int seen = most.load();
        // Raises most to now unless it is already as high. A failed exchange reloads seen: with
        // now at 3 and seen at 2, if another handler stores 4 in between, seen becomes 4 and the
        // loop ends without lowering the maximum.
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        gate.Wait();
        // Counted out before the completion is sent, so a handler whose job the gateway already
        // regards as finished is not included in the number.
        --running;
        EXPECT_FALSE(jobs.CompleteJob(Context::Background(), job.Key, "{}"));
      },
      options);
  // Declared after the worker and therefore destroyed before it. If an ASSERT returns early, the
  // gate opens first and the held handlers can finish; otherwise they would still be waiting while
  // the worker is torn down.
  OpenOnExit release{gate};

  // Four handlers are blocked and the rest of the first 32 jobs wait in the queue.
  ASSERT_TRUE(
      WaitUntil([&] { return running >= 4 && gateway_.ActivatedCount() >= 32; }, seconds(10)));
  // The wait accepts 32 or more; this pins it. No job can finish while the gate is shut, so a
  // higher count would mean the worker took more than it has room for.
  EXPECT_EQ(gateway_.ActivatedCount(), 32);
  gate.Open();
  ASSERT_TRUE(WaitUntil([&] { return gateway_.Completed().size() == kJobs; }, seconds(10)));
  worker->Close();
  worker->AwaitClose();
  // The wait above saw four handlers running, so the maximum is at least 4, and equality shows
  // that a fifth never joined them.
  EXPECT_EQ(most.load(), 4);
}

// At most 6 of the 30 jobs are in hand at a time, so they need at least five polls. With the tick
// an hour away, the ten-second wait passes only if polls are started by something else.
TEST_F(ZeebeTest, FinishedJobsTriggerThePollWithoutWaitingForTheTick) {
  constexpr int kJobs = 30;
  for (int i = 0; i < kJobs; ++i) gateway_.EnqueueJob(kType, "{}", "{}");
  JobWorkerOptions options = FastOptions();
  options.PollInterval = std::chrono::hours(1);  // only finished jobs can bring more
  options.MaxJobsActive = 6;                     // threshold 2
  auto worker = client_->NewJobWorker(
      kType,
      [](JobClient& jobs, const ActivatedJob& job) {
        EXPECT_FALSE(jobs.CompleteJob(Context::Background(), job.Key, "{}"));
      },
      options);
  EXPECT_TRUE(WaitUntil([&] { return gateway_.Completed().size() == kJobs; }, seconds(10)));
  worker->Close();
  worker->AwaitClose();
}

// Jobs that trickle in: the poll after one that brought a job is under way before that job is
// finished, so the next job is taken while the first still runs.
TEST_F(ZeebeTest, APollThatBroughtJobsIsFollowedAtOnce) {
  gateway_.EnqueueJob(kType, "{}", "{}");
  Gate gate;
  std::atomic<int> running{0};
  JobWorkerOptions options = FastOptions();
  options.PollInterval = std::chrono::hours(1);  // neither the tick nor a finished job polls
  options.MaxJobsActive = 6;                     // threshold 2
  auto worker = client_->NewJobWorker(kType, HeldHandler(gate, running), options);
  OpenOnExit release{gate};
  // The second job is made only once the first is with its handler, so both cannot arrive in the
  // same poll.
  ASSERT_TRUE(WaitUntil([&] { return running == 1; }, seconds(10)));
  gateway_.EnqueueJob(kType, "{}", "{}");
  // The first handler is still held at the gate, so a count of 2 means the second job was fetched
  // without any job having finished.
  EXPECT_TRUE(WaitUntil([&] { return running == 2; }, seconds(10)));
  gate.Open();
  EXPECT_TRUE(WaitUntil([&] { return gateway_.Completed().size() == 2; }, seconds(10)));
  worker->Close();
  worker->AwaitClose();
}

// Closes a worker that has two jobs held by handlers and six more received but not started.
// AwaitClose must block until all eight have been handled, not just the two that were running.
TEST_F(ZeebeTest, AwaitCloseWaitsForRunningHandlersAndHandsOutReceivedJobs) {
  constexpr int kJobs = 8;
  for (int i = 0; i < kJobs; ++i) gateway_.EnqueueJob(kType, "{}", "{}");
  Gate gate;
  std::atomic<int> running{0};
  JobWorkerOptions options = FastOptions();
  options.Concurrency = 2;
  auto worker = client_->NewJobWorker(kType, HeldHandler(gate, running), options);
  OpenOnExit release{gate};
  // All eight must have been handed out before Close, since a job still waiting at the gateway
  // would not be this worker's to finish.
  ASSERT_TRUE(
      WaitUntil([&] { return running >= 2 && gateway_.ActivatedCount() == kJobs; }, seconds(10)));

  worker->Close();
  std::atomic<bool> returned{false};
  // AwaitClose blocks until the gate opens, and this thread is the one to open it, so the call
  // needs a thread of its own.
  std::thread waiter([&] {
    worker->AwaitClose();
    returned = true;
  });
  // Watches for 200 ms that AwaitClose does not return early. This is an EXPECT because a fatal
  // failure would leave the function with waiter still joinable, and destroying such a std::thread
  // ends the process.
  EXPECT_FALSE(WaitUntil([&] { return returned.load(); }, milliseconds(200)));
  gate.Open();
  waiter.join();

  EXPECT_EQ(gateway_.Completed().size(), static_cast<size_t>(kJobs));
}

TEST_F(ZeebeTest, JobLeftUnfinishedIsDeliveredAgainAfterItsTimeOut) {
  const int64_t key = gateway_.EnqueueJob(kType, "{}", "{}");
  std::atomic<int> deliveries{0};
  JobWorkerOptions options = FastOptions();
  // Short enough for the gateway to take the unfinished job back and offer it again well within
  // the wait below.
  options.Timeout = milliseconds(300);
  auto worker = client_->NewJobWorker(
      kType,
      [&](JobClient& jobs, const ActivatedJob& job) {
        EXPECT_EQ(job.Key, key);
        if (++deliveries == 1) return;  // lost: neither completed nor failed
        EXPECT_FALSE(jobs.CompleteJob(Context::Background(), job.Key, "{}"));
      },
      options);
  ASSERT_TRUE(WaitUntil([&] { return gateway_.Completed().size() == 1; }, seconds(10)));
  worker->Close();
  worker->AwaitClose();
  // One delivery that was dropped and one that completed the job. The gateway's count is also 2
  // because it counts activations, not distinct jobs.
  EXPECT_EQ(deliveries.load(), 2);
  EXPECT_EQ(gateway_.ActivatedCount(), 2);
}

// A client whose workers stream, polling quickly.
std::shared_ptr<Client> ConnectStreaming(int port) {
  JobWorkerOptions worker = FastOptions();
  worker.StreamEnabled = true;
  // A stream that ends within this time of its opening, having brought nothing, stays in the
  // streak of failures; long enough for a loaded machine.
  worker.PollBackoff.Max = seconds(2);
  auto client = NewClient({.GatewayAddress = fmt::format("127.0.0.1:{}", port),
                           .UsePlaintextConnection = true,
                           .Worker = worker});
  EXPECT_TRUE(client.ok()) << client.error().Text();
  return *client;
}

// A handler that completes every job and counts the deliveries of each key.
struct DeliveryCount {
  std::mutex mu;
  std::map<int64_t, int> seen;

  JobHandler Handler() {
    return [this](JobClient& jobs, const ActivatedJob& job) {
      {
        std::lock_guard lock(mu);
        // Counted before the completion is sent, so once a test sees a job among the completed
        // ones, its delivery is already in the map.
        ++seen[job.Key];
      }
      EXPECT_FALSE(jobs.CompleteJob(Context::Background(), job.Key, "{}"));
    };
  }
  // Each of keys delivered exactly once, and nothing else.
  void ExpectOnceEach(const std::set<int64_t>& keys) {
    std::lock_guard lock(mu);
    std::map<int64_t, int> once;
    for (int64_t key : keys) once[key] = 1;
    EXPECT_EQ(seen, once);
  }
};

// Splits the jobs by the moment they are made: five before the worker exists, which must come by
// polling, and twenty once the stream is open, which must be pushed.
TEST_F(ZeebeTest, WaitingJobsArePolledAndLaterOnesComeThroughTheStreamOnceEach) {
  std::set<int64_t> keys;
  for (int i = 0; i < 5; ++i) keys.insert(gateway_.EnqueueJob(kType, "{}", "{}"));
  // Streaming as the configuration asks for it.
  config::Zeebe cfg{.GatewayAddress = fmt::format("127.0.0.1:{}", port_),
                    .UsePlaintextConnection = true};
  cfg.PollInterval = "20";
  cfg.TenantIds = std::vector<std::string>{"plant-a"};
  cfg.StreamEnabled = true;
  auto client = NewZeebe(cfg);
  ASSERT_TRUE(client.ok()) << client.error().Text();
  DeliveryCount count;
  auto worker = (*client)->NewJobWorker(kType, count.Handler());
  // Both conditions matter: without an open stream the next twenty jobs could be polled instead,
  // and the count of pushed jobs would be off.
  ASSERT_TRUE(
      WaitUntil([&] { return gateway_.OpenStreams() == 1 && gateway_.Completed().size() == 5; },
                seconds(10)));
  EXPECT_EQ(gateway_.PushedCount(), 0);  // a stream brings only jobs made while it is open

  for (int i = 0; i < 20; ++i) keys.insert(gateway_.EnqueueJob(kType, "{}", "{}"));
  ASSERT_TRUE(WaitUntil([&] { return gateway_.Completed().size() == 25; }, seconds(10)));
  worker->Close();
  worker->AwaitClose();
  EXPECT_EQ(gateway_.PushedCount(), 20);
  // The gateway counts jobs from both routes here, 5 polled and 20 pushed, so 25 also shows that
  // none was handed out twice.
  EXPECT_EQ(gateway_.ActivatedCount(), 25);
  count.ExpectOnceEach(keys);

  const auto asked = gateway_.LastStream();
  EXPECT_EQ(asked.Type, kType);
  EXPECT_EQ(asked.Worker, "default");
  // The configuration above sets no job timeout, so the stream request carries the default of five
  // minutes, in milliseconds.
  EXPECT_EQ(asked.Timeout, 300000);
  EXPECT_EQ(asked.TenantIds, (std::vector<std::string>{"plant-a"}));
}

// Broken streams and a restarted gateway: the stream is opened again, each streak of failures is
// logged once, and the jobs made afterwards come through it, once each.
TEST_F(ZeebeTest, AStreamThatBreaksIsOpenedAgainAndLosesNoJob) {
  // Capturing starts before the worker does, so that the count of messages at the end covers its
  // whole life.
  testing::CaptureLog log;
  DeliveryCount count;
  // The client is a temporary whose shared_ptr is gone after this statement; the worker has to go
  // on streaming and completing jobs without the test holding the client.
  auto worker = ConnectStreaming(port_)->NewJobWorker(kType, count.Handler());
  std::set<int64_t> keys;
  int64_t pushed = 0;
  // Makes five jobs and reports whether all of them were completed and came through the stream.
  // Both totals run on across calls, 5, 10 and 15, and across the gateway's restart. It returns a
  // bool because ASSERT macros work only in functions returning void.
  const auto jobsGoThrough = [&] {
    if (!WaitUntil([&] { return gateway_.OpenStreams() == 1; }, seconds(10))) return false;
    for (int i = 0; i < 5; ++i) keys.insert(gateway_.EnqueueJob(kType, "{}", "{}"));
    pushed += 5;
    return WaitUntil([&] { return gateway_.Completed().size() == keys.size(); }, seconds(10)) &&
           gateway_.PushedCount() == pushed;
  };
  ASSERT_TRUE(jobsGoThrough());
  // Broken twice, the second time before the stream brought anything: one streak.
  for (int i = 0; i < 2; ++i) {
    gateway_.BreakStreams();
    ASSERT_TRUE(WaitUntil([&] { return gateway_.OpenStreams() == 1; }, seconds(10)));
  }
  ASSERT_TRUE(jobsGoThrough());
  gateway_.Stop();
  // The same port again, because the client keeps the address it was made with.
  ASSERT_TRUE(gateway_.Start(port_).ok());
  ASSERT_TRUE(jobsGoThrough());
  worker->Close();
  worker->AwaitClose();
  count.ExpectOnceEach(keys);

  const std::string text = log.Text();
  EXPECT_THAT(text,
              HasSubstr("job worker default of mqtt: stream activated jobs: rpc error: "
                        "code = Unavailable desc = the job stream was closed by the gateway"));
  size_t ends = 0;
  // Moving at one past each match makes find go on to the next occurrence instead of returning the
  // same one.
  for (size_t at = 0; (at = text.find("stream activated jobs:", at)) != std::string::npos; ++at) {
    ++ends;
  }
  // One message for the two breaks in a row and one for the restart. The jobs pushed in between
  // ended the first streak, so the next failure was logged anew.
  EXPECT_EQ(ends, 2u) << text;
}

// The streams share the bound on jobs in hand: with every slot taken none is read, so neither the
// handlers nor the gateway ever see more than MaxJobsActive jobs out at once, however many streams
// the worker opens (the parameter).
class StreamBoundTest : public ZeebeTest, public ::testing::WithParamInterface<int> {};

TEST_P(StreamBoundTest, AStreamingWorkerHoldsAtMostMaxJobsActive) {
  const int streams = GetParam();
  constexpr int kMax = 4;
  constexpr int kJobs = 40;
  Gate gate;
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  std::atomic<int64_t> most_at_gateway{0};
  // Generic because it serves an int and an int64_t maximum. It stores now only while that is
  // higher than the current value, retrying if another handler changed it meanwhile.
  const auto raise = [](auto& most, auto now) {
    auto seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
  };
  auto client = ConnectStreaming(port_);
  // Starts from the client's settings to keep streaming switched on; FastOptions() alone does not
  // enable it.
  JobWorkerOptions options = client->WorkerSettings();
  options.MaxJobsActive = kMax;
  // With 8 handlers for 4 jobs, a fifth job let in by mistake would start running and show up in
  // the count instead of hiding in the queue.
  options.Concurrency = 2 * kMax;  // a job in hand never waits for a handler
  options.StreamCount = streams;
  auto worker = client->NewJobWorker(
      kType,
      [&](JobClient& jobs, const ActivatedJob& job) {
        raise(most, ++running);
        raise(most_at_gateway, gateway_.InHandCount());
        gate.Wait();
        --running;
        EXPECT_FALSE(jobs.CompleteJob(Context::Background(), job.Key, "{}"));
      },
      options);
  OpenOnExit release{gate};
  // The streams are open and the first poll has been answered (empty).
  ASSERT_TRUE(WaitUntil(
      [&] {
        // LastActivation() has no worker name until the gateway has received a poll, so a name
        // that is not empty marks the first one.
        return gateway_.OpenStreams() == streams && !gateway_.LastActivation().Worker.empty();
      },
      seconds(10)));
  for (int i = 0; i < kJobs; ++i) gateway_.EnqueueJob(kType, "{}", "{}");

  ASSERT_TRUE(WaitUntil([&] { return running >= kMax; }, seconds(10)));
  // Jobs wait at the gateway (a poll made while the stream was opening may have taken some of the
  // first); none more may come in.
  EXPECT_FALSE(WaitUntil([&] { return running > kMax || gateway_.InHandCount() > kMax; },
                         milliseconds(500)));
  gate.Open();
  ASSERT_TRUE(WaitUntil([&] { return gateway_.Completed().size() == kJobs; }, seconds(20)));
  // The streams, held back while every slot was taken, read again: later jobs are pushed.
  const int64_t pushed = gateway_.PushedCount();
  for (int i = 0; i < kMax; ++i) gateway_.EnqueueJob(kType, "{}", "{}");
  EXPECT_TRUE(WaitUntil([&] { return gateway_.Completed().size() == kJobs + kMax; }, seconds(10)));
  EXPECT_EQ(gateway_.PushedCount() - pushed, kMax);
  worker->Close();
  worker->AwaitClose();
  EXPECT_EQ(most.load(), kMax);
  // Each handler samples the gateway's count once, as it starts, so the recorded maximum is
  // checked as an upper bound and not for an exact value.
  EXPECT_LE(most_at_gateway.load(), kMax);
  // 40 and 4 jobs make 44 activations, so no job was handed out a second time.
  EXPECT_EQ(gateway_.ActivatedCount(), kJobs + kMax);
}

// The settings test below asks for MaxJobsActive of at least one more than the number of streams.
// With kMax at 4, three streams are the most that fit that rule, so a larger value here needs a
// larger kMax.
INSTANTIATE_TEST_SUITE_P(Streams, StreamBoundTest, ::testing::Values(1, 3));

// A stream window wider than a job lets jobs wait in the connection beyond MaxJobsActive, handed
// out at the gateway, while the handlers still see at most MaxJobsActive at once.
TEST_F(ZeebeTest, AWideStreamWindowHoldsJobsInTheConnectionNotInTheWorker) {
  constexpr int kMax = 4;
  constexpr int kJobs = 20;
  JobWorkerOptions options = FastOptions();
  options.StreamEnabled = true;
  options.MaxJobsActive = kMax;
  options.Concurrency = 2 * kMax;
  auto client = NewClient({.GatewayAddress = fmt::format("127.0.0.1:{}", port_),
                           .UsePlaintextConnection = true,
                           .StreamWindow = 0,  // gRPC's own: 64 KiB, far more than these jobs
                           .Worker = options});
  ASSERT_TRUE(client.ok()) << client.error().Text();
  Gate gate;
  std::atomic<int> running{0};
  DeliveryCount count;
  auto worker = (*client)->NewJobWorker(kType, [&](JobClient& jobs, const ActivatedJob& job) {
    ++running;
    gate.Wait();
    --running;
    // Handler() only builds the function; the second pair of parentheses runs it on this job,
    // which records the delivery and completes it.
    count.Handler()(jobs, job);
  });
  OpenOnExit release{gate};
  ASSERT_TRUE(WaitUntil(
      [&] { return gateway_.OpenStreams() == 1 && !gateway_.LastActivation().Worker.empty(); },
      seconds(10)));
  std::set<int64_t> keys;
  for (int i = 0; i < kJobs; ++i) keys.insert(gateway_.EnqueueJob(kType, "{}", "{}"));

  // The two checks belong together: the gateway has more than 4 jobs out, yet no more than 4
  // handlers run, so the surplus has not reached the handlers.
  EXPECT_TRUE(WaitUntil([&] { return gateway_.InHandCount() > kMax; }, seconds(10)));
  EXPECT_FALSE(WaitUntil([&] { return running > kMax; }, milliseconds(300)));
  gate.Open();
  ASSERT_TRUE(WaitUntil([&] { return gateway_.Completed().size() == kJobs; }, seconds(20)));
  worker->Close();
  worker->AwaitClose();
  count.ExpectOnceEach(keys);
}

TEST_F(ZeebeTest, CloseEndsTheStreamAtOnceAndHandsOutWhatItRead) {
  Gate gate;
  std::atomic<int> handled{0};
  auto client = ConnectStreaming(port_);
  JobWorkerOptions options = client->WorkerSettings();
  // One handler makes the split certain: the first job is held at the gate and the other two must
  // wait behind it when Close is called.
  options.Concurrency = 1;
  auto worker = client->NewJobWorker(
      kType,
      [&](JobClient& jobs, const ActivatedJob& job) {
        gate.Wait();
        EXPECT_FALSE(jobs.CompleteJob(Context::Background(), job.Key, "{}"));
        ++handled;
      },
      options);
  OpenOnExit release{gate};
  ASSERT_TRUE(WaitUntil([&] { return gateway_.OpenStreams() == 1; }, seconds(10)));
  for (int i = 0; i < 3; ++i) gateway_.EnqueueJob(kType, "{}", "{}");
  // One job with the handler, two read and queued behind it.
  ASSERT_TRUE(WaitUntil([&] { return gateway_.InHandCount() == 3; }, seconds(10)));

  worker->Close();
  // The gate is still shut here, so the stream has to end without waiting for the handler that is
  // holding a job.
  EXPECT_TRUE(WaitUntil([&] { return gateway_.OpenStreams() == 0; }, seconds(2)));
  gate.Open();
  worker->AwaitClose();
  // The two queued jobs are handled after Close, so the count reaches 3 and nothing already read
  // is dropped.
  EXPECT_EQ(handled.load(), 3);
  EXPECT_EQ(gateway_.Completed().size(), 3u);
}

// A gateway before 8.3 has no job streams: said once, then polled as without streaming.
TEST(ZeebeStreamUnsupported, TheWorkerFallsBackToLongPolling) {
  devgateway::DevGateway gateway({.JobStreams = false});
  auto port = gateway.Start(0);
  ASSERT_TRUE(port.ok()) << port.error().Text();
  testing::CaptureLog log;
  DeliveryCount count;
  auto worker = ConnectStreaming(*port)->NewJobWorker(kType, count.Handler());
  ASSERT_TRUE(WaitUntil(
      [&] {
        // The message can be logged before the next poll reaches the gateway, so the wait also
        // asks for an activation with a positive request timeout, which the last check then reads.
        return log.Text().find(
                   "job worker default of mqtt: the gateway does not stream jobs, "
                   "polling only: rpc error: code = Unimplemented") != std::string::npos &&
               gateway.LastActivation().RequestTimeout > 0;
      },
      seconds(10)))
      << log.Text();
  const int64_t key = gateway.EnqueueJob(kType, "{}", "{}");
  ASSERT_TRUE(WaitUntil([&] { return gateway.Completed().size() == 1; }, seconds(10)));
  worker->Close();
  worker->AwaitClose();
  count.ExpectOnceEach({key});
  // The fallback must send the request timeout the worker was given, 2000 ms, just as a worker
  // that does not stream.
  EXPECT_EQ(gateway.LastActivation().RequestTimeout, FastOptions().RequestTimeout.count());
}

TEST(ZeebeGatewayDown, JobsFlowOnceTheGatewayComesUpAndAfterItReturns) {
  // The port is picked ahead because the client needs its address before any gateway listens
  // there.
  const int port = ostrel::testing::FreePort();
  devgateway::DevGateway gateway;
  // Jobs can be added to a gateway that is not running; this one waits there until the worker gets
  // through.
  gateway.EnqueueJob(kType, "{}", "{}");
  testing::CaptureLog log;
  auto client = Connect(port);  // nothing listens yet: making the client must not fail
  auto worker = client->NewJobWorker(
      kType,
      [](JobClient& jobs, const ActivatedJob& job) {
        EXPECT_FALSE(jobs.CompleteJob(Context::Background(), job.Key, "{}"));
      },
      FastOptions());
  // Polls fail (and back off) until the gateway is there.
  ASSERT_TRUE(WaitUntil(
      [&] {
        return log.Text().find(
                   "job worker default of mqtt: activate jobs: rpc error: code = "
                   "Unavailable") != std::string::npos;
      },
      seconds(10)));

  ASSERT_TRUE(gateway.Start(port).ok());
  ASSERT_TRUE(WaitUntil([&] { return gateway.Completed().size() == 1; }, seconds(10)));

  // Down again, and back on the same port: polling recovers.
  gateway.Stop();
  // Added while the gateway is down. Completed() keeps the first job across the restart, so the
  // wait below looks for 2.
  gateway.EnqueueJob(kType, "{}", "{}");
  ASSERT_TRUE(gateway.Start(port).ok());
  EXPECT_TRUE(WaitUntil([&] { return gateway.Completed().size() == 2; }, seconds(10)));
  worker->Close();
  worker->AwaitClose();
}

TEST(ZeebeBackoff, GrowsByTheFactorWithJitterWithinBounds) {
  const Backoff backoff{
      .Min = milliseconds(50), .Max = milliseconds(5000), .Factor = 1.6, .Jitter = 0.1};
  // A fixed seed gives the same sequence of draws in each run, so a failure can be reproduced.
  std::mt19937 rng(7);
  struct Case {
    milliseconds current;
    double low, high;
  };
  // 100 ms times 1.6 is 160, and a jitter of 0.1 spreads that over 144 to 176. 10 ms gives 16,
  // below Min, so the range starts at 50 and ends at 55. 4000 ms gives 6400, above Max, so 5000 is
  // the base: 4500 at the low end, and the high end stays at 5000.
  for (const Case& c : {Case{milliseconds(10), 50, 55}, Case{milliseconds(100), 144, 176},
                        Case{milliseconds(1000), 1440, 1760}, Case{milliseconds(4000), 4500, 5000},
                        Case{milliseconds(5000), 4500, 5000}}) {
    for (int i = 0; i < 50; ++i) {
      const auto next = NextBackoff(backoff, c.current, rng).count();
      EXPECT_GE(next, c.low) << c.current.count();
      EXPECT_LE(next, c.high) << c.current.count();
    }
  }
}

TEST_F(ZeebeTest, CommandErrorsCarryTheGatewayStatus) {
  const Context ctx = Context::Background();
  ActivatedJob unknown;
  unknown.Key = 4242;
  unknown.Retries = 3;
  // FailJob puts the job's key in front of the gateway's status, while CompleteJob, checked next,
  // returns the status alone.
  EXPECT_THAT(FailJob(ctx, *client_, unknown, "x").Text(),
              StartsWith("fail job 4242: rpc error: code = NotFound desc = Command 'FAIL' "
                         "rejected with code 'NOT_FOUND'"));
  EXPECT_THAT(client_->CompleteJob(ctx, 4242, "{}").Text(),
              StartsWith("rpc error: code = NotFound desc = "));

  // FailJob sends the job's retries minus one and the message untouched.
  unknown.Key = gateway_.EnqueueJob(kType, "{}", "{}", 5);
  EXPECT_FALSE(FailJob(ctx, *client_, unknown, "50% %s"));
  ASSERT_EQ(gateway_.Failed().size(), 1u);
  EXPECT_EQ(gateway_.Failed()[0].Retries, 2);
  EXPECT_EQ(gateway_.Failed()[0].ErrorMessage, "50% %s");
}

TEST_F(ZeebeTest, ClosedClientRefusesCommandsAndASecondCloseIsLogged) {
  const int64_t key = gateway_.EnqueueJob(kType, "{}", "{}");
  auto cleanup = CleanupFunc(client_);
  cleanup();
  EXPECT_EQ(client_->CompleteJob(Context::Background(), key, "{}").Text(),
            "rpc error: code = Canceled desc = grpc: the client connection is closing");
  // The refusal comes from the client itself, so the job at the gateway stays as it was.
  EXPECT_TRUE(gateway_.Completed().empty());

  // Capturing begins after the first close, so the text found can only come from the second.
  testing::CaptureLog log;
  cleanup();
  EXPECT_THAT(log.Text(), HasSubstr("zb close error: grpc: the client connection is closing"));
}

TEST(ZeebeNew, ChecksTheAddressWithoutWaitingForTheGateway) {
  struct Case {
    const char* address;
    bool ok;
  };
  // The port must be a whole number from 1 to 65535 and the host must not be empty. An IPv6 host
  // needs brackets, since further colons are refused otherwise, as in "a:b:1". An entirely empty
  // address is accepted.
  for (const Case& c : {Case{"127.0.0.1:26500", true}, Case{"zeebe.local:443", true},
                        Case{"[::1]:26500", true}, Case{"", true}, Case{"nohost", false},
                        Case{":26500", false}, Case{"host:", false}, Case{"host:0", false},
                        Case{"host:65536", false}, Case{"a:b:1", false}, Case{"host:12x", false}}) {
    auto client =
        NewZeebe(config::Zeebe{.GatewayAddress = c.address, .UsePlaintextConnection = true});
    EXPECT_EQ(client.ok(), c.ok) << c.address;
    if (!client.ok()) {
      EXPECT_EQ(
          client.error().Text(),
          fmt::format("创建流程引擎客户端错误: invalid gateway address \"{}\": want host:port",
                      c.address));
    }
  }
}

TEST_F(ZeebeTest, TransportSecurityIsUsedUnlessPlaintextIsAsked) {
  const int64_t key = gateway_.EnqueueJob(kType, "{}", "{}");
  auto tls = NewZeebe(config::Zeebe{.GatewayAddress = fmt::format("127.0.0.1:{}", port_),
                                    .UsePlaintextConnection = false});
  ASSERT_TRUE(tls.ok());
  // The development gateway speaks plaintext only, so a TLS client cannot get through.
  EXPECT_THAT((*tls)->CompleteJob(Context::Background(), key, "{}").Text(),
              StartsWith("rpc error: code = Unavailable"));
  // The same key completes over plaintext, which shows that the job was there and that the failure
  // above came from the connection.
  EXPECT_FALSE(client_->CompleteJob(Context::Background(), key, "{}"));
}

TEST(ZeebeSettings, DurationsTakeGoTextOrMilliseconds) {
  struct Case {
    const char* text;
    int64_t ms;  // -1: invalid
  };
  // "1h2m3.5s" adds up to 3,600,000 + 120,000 + 3,500 = 3,723,500 ms. "2500us" is 2.5 ms and is
  // cut to 2. A number without a unit counts milliseconds. "9999999999h" is about 3.6e16 ms, which
  // would fit 64 bits, but it must be refused like the longer number that does not fit.
  for (const Case& c :
       {Case{"45s", 45000}, Case{"5m", 300000}, Case{"100ms", 100}, Case{"1h2m3.5s", 3723500},
        Case{"1.5s", 1500}, Case{"2500us", 2}, Case{"0", 0}, Case{"250", 250}, Case{"-1s", -1000},
        Case{"", -1}, Case{"5", 5}, Case{"5x", -1}, Case{"s", -1}, Case{"1.s", 1000}, Case{".", -1},
        Case{"1m 2s", -1}, Case{"99999999999999999999", -1}, Case{"9999999999h", -1}}) {
    auto d = ParseDuration(c.text);
    if (c.ms == -1) {
      EXPECT_FALSE(d.ok()) << c.text;
      // EXPECT_FALSE does not stop the test, so error() is read only when there is one.
      if (!d.ok()) {
        EXPECT_EQ(d.error().Text(), fmt::format("invalid duration \"{}\"", c.text));
      }
    } else {
      ASSERT_TRUE(d.ok()) << c.text << ": " << d.error().Text();
      EXPECT_EQ(d->count(), c.ms) << c.text;
    }
  }
}

TEST(ZeebeSettings, TheDefaultsAreTheWorkersAndAValueOutOfRangeNamesItsKey) {
  auto defaults = ClientOptionsFrom(config::Zeebe{});
  ASSERT_TRUE(defaults.ok()) << defaults.error().Text();
  // Comparing with a default-constructed JobWorkerOptions rather than with literals catches the
  // two sets of defaults drifting apart.
  const JobWorkerOptions standard;
  EXPECT_EQ(defaults->Worker.Name, standard.Name);
  EXPECT_EQ(defaults->Worker.Timeout, standard.Timeout);
  EXPECT_EQ(defaults->Worker.MaxJobsActive, standard.MaxJobsActive);
  EXPECT_EQ(defaults->Worker.Concurrency, standard.Concurrency);
  EXPECT_EQ(defaults->Worker.PollInterval, standard.PollInterval);
  EXPECT_EQ(defaults->Worker.RequestTimeout, standard.RequestTimeout);
  EXPECT_TRUE(defaults->Worker.TenantIds.empty());
  EXPECT_FALSE(defaults->Worker.StreamEnabled);
  EXPECT_EQ(defaults->Worker.StreamCount, standard.StreamCount);
  EXPECT_EQ(defaults->RetryBackoff.count(), 0);
  EXPECT_EQ(defaults->KeepAlive, seconds(45));
  EXPECT_EQ(defaults->StreamWindow, ClientOptions{}.StreamWindow);

  struct Case {
    std::function<void(config::Zeebe&)> set;
    const char* want;
  };
  // A value that parses but lies outside its range is quoted as it was written, as with "-5s";
  // "-1" has no unit and already fails as a duration. Streaming needs one slot more than it has
  // streams: 4 streams with MaxJobsActive of 4 are refused with 5 as the minimum.
  for (const Case& c : {
           Case{[](auto& z) { z.JobTimeout = "0"; },
                "Zeebe.JobTimeout: 0 is out of range [1ms, 31536000000ms]"},
           Case{[](auto& z) { z.PollInterval = "soon"; },
                "Zeebe.PollInterval: invalid duration \"soon\""},
           Case{[](auto& z) { z.RequestTimeout = "-5s"; },
                "Zeebe.RequestTimeout: -5s is out of range [1ms, 86400000ms]"},
           Case{[](auto& z) { z.RetryBackoff = "-1"; },
                "Zeebe.RetryBackoff: invalid duration \"-1\""},
           Case{[](auto& z) { z.KeepAlive = "10ms"; },
                "Zeebe.KeepAlive: 10ms is out of range [1000ms, 2147483647ms]"},
           Case{[](auto& z) { z.MaxJobsActive = 0; },
                "Zeebe.MaxJobsActive: 0 is out of range [1, 65536]"},
           Case{[](auto& z) { z.Concurrency = 5000; },
                "Zeebe.Concurrency: 5000 is out of range [1, 1024]"},
           Case{[](auto& z) { z.StreamWindow = -1; },
                "Zeebe.StreamWindow: -1 is out of range [0, 16777216]"},
           Case{[](auto& z) { z.WorkerName = ""; }, "Zeebe.WorkerName: must not be empty"},
           Case{[](auto& z) { z.StreamEnabled = true, z.MaxJobsActive = 1; },
                "Zeebe.StreamEnabled: needs MaxJobsActive of at least 2"},
           Case{[](auto& z) { z.StreamCount = 0; }, "Zeebe.StreamCount: 0 is out of range [1, 64]"},
           Case{[](auto& z) { z.StreamEnabled = true, z.StreamCount = 4, z.MaxJobsActive = 4; },
                "Zeebe.StreamEnabled: needs MaxJobsActive of at least 5"},
       }) {
    // A fresh configuration for each case, so that one bad value does not carry over into the next
    // and hide its message.
    config::Zeebe cfg;
    c.set(cfg);
    auto options = ClientOptionsFrom(cfg);
    ASSERT_FALSE(options.ok()) << c.want;
    EXPECT_EQ(options.error().Text(), c.want);
    auto client = NewZeebe(cfg);
    ASSERT_FALSE(client.ok()) << c.want;
    EXPECT_EQ(client.error().Text(), std::string("创建流程引擎客户端错误: ") + c.want);
  }
}

// Sets every worker option to something other than its default, so that a setting lost between the
// configuration and the requests shows up as a wrong number at the gateway.
TEST_F(ZeebeTest, TheWorkerSettingsReachActivateJobsAndFailJob) {
  config::Zeebe cfg{.GatewayAddress = fmt::format("127.0.0.1:{}", port_),
                    .UsePlaintextConnection = true};
  cfg.WorkerName = "line-7";
  cfg.JobTimeout = "45s";
  cfg.MaxJobsActive = 7;
  cfg.Concurrency = 2;
  cfg.PollInterval = "20";
  cfg.RequestTimeout = "1500ms";
  cfg.RetryBackoff = "2s";
  cfg.TenantIds = std::vector<std::string>{"plant-a", "plant-b"};
  auto client = NewZeebe(cfg);
  ASSERT_TRUE(client.ok()) << client.error().Text();
  auto worker = (*client)->NewJobWorker(kType, [&](JobClient& jobs, const ActivatedJob& job) {
    EXPECT_EQ(job.Worker, "line-7");
    // No back-off is passed here; the 2000 ms checked at the end must come from the client's
    // RetryBackoff.
    EXPECT_FALSE(FailJob(Context::Background(), jobs, job, "not now"));
  });
  // A poll with no job in hand asks for all it may hold.
  ASSERT_TRUE(WaitUntil([&] { return gateway_.LastActivation().Worker == "line-7"; }, seconds(10)));
  // Read before any job is made. With one in hand, a poll could ask for fewer than 7.
  const auto asked = gateway_.LastActivation();
  EXPECT_EQ(asked.Timeout, 45000);
  EXPECT_EQ(asked.MaxJobsToActivate, 7);
  EXPECT_EQ(asked.RequestTimeout, 1500);
  EXPECT_EQ(asked.TenantIds, (std::vector<std::string>{"plant-a", "plant-b"}));

  const int64_t key = gateway_.EnqueueJob(kType, "{}", "{}", 3);
  ASSERT_TRUE(WaitUntil([&] { return !gateway_.Failed().empty(); }, seconds(10)));
  worker->Close();
  worker->AwaitClose();
  const auto failed = gateway_.Failed();
  EXPECT_EQ(failed[0].Key, key);
  EXPECT_EQ(failed[0].Retries, 2);
  EXPECT_EQ(failed[0].RetryBackOff, 2000);
}

}  // namespace
}  // namespace ostrel::init::zeebe
