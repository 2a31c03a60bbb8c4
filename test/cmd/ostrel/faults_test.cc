// The fault matrix: the built ostrel binary against real mosquitto, redis-server and the
// development gateway while a peer fails on purpose. Each row counts what became of its jobs and
// holds only when nothing is lost and nothing is faked: every job ends completed with its message
// received, or failed with a reason; no job completes without its message; the service serves
// afterwards. The table of every row is printed at the end of the run.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <mosquitto.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "test/support/mosquitto_broker.h"
#include "test/support/platform_stub.h"
#include "test/support/proc_stats.h"
#include "test/support/process.h"
#include "test/support/sanitizer.h"
#include "test/support/service_stack.h"
#include "test/support/tcp_flood.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ostrel::testing::FreePort;
using ostrel::testing::MosquittoBroker;
using ostrel::testing::PlatformStub;
using ostrel::testing::ServiceStack;
using ostrel::testing::StubAnswer;
using ostrel::testing::WaitUntil;
using Clock = std::chrono::steady_clock;

const std::string kVariables = R"({"#project":"demo","n":5})";
// A script keeps each job busy for a moment, so a fault lands amid the load.
const std::string kBusyTemplate = "<js>${n} + 1</js>";

// What became of a row's jobs, and whether the row held.
struct Row {
  std::string name;
  size_t created = 0;
  size_t completed = 0;
  size_t failed = 0;  // FailJob commands accepted, each with its reason
  size_t incidents = 0;
  int64_t open = 0;  // still activated (or waiting) at the end: must be 0
  size_t received = 0;
  bool held = false;
  std::string note;  // what the row measured besides the counts
};

std::vector<Row>& Rows() {
  static std::vector<Row> rows;
  return rows;
}

class PrintMatrix : public ::testing::Environment {
 public:
  void TearDown() override {
    std::printf("\n%-44s %8s %9s %6s %9s %9s %8s  %s\n", "row", "created", "completed", "failed",
                "incidents", "activated", "received", "verdict");
    for (const Row& r : Rows()) {
      std::printf("%-44s %8zu %9zu %6zu %9zu %9lld %8zu  %s\n", r.name.c_str(), r.created,
                  r.completed, r.failed, r.incidents, static_cast<long long>(r.open), r.received,
                  r.held ? "holds" : "BROKEN");
      if (!r.note.empty()) std::printf("%-44s %s\n", "", r.note.c_str());
    }
    std::fflush(stdout);
  }
};

// A subscriber whose session outlives a broker restart (fixed client id, no clean session, a
// persistent broker), so messages the broker acknowledged while it was away still reach it. It
// reconnects by itself and keeps the distinct topics it got.
class Receiver {
 public:
  Receiver(int port, std::string filter) : filter_(std::move(filter)) {
    mosquitto_lib_init();
    static int serial = 0;
    m_ = mosquitto_new(("faults-receiver-" + std::to_string(++serial)).c_str(), false, this);
    mosquitto_reconnect_delay_set(m_, 1, 1, false);
    mosquitto_connect_callback_set(m_, [](mosquitto* m, void* self, int rc) {
      if (rc == 0)
        mosquitto_subscribe(m, nullptr, static_cast<Receiver*>(self)->filter_.c_str(), 1);
    });
    mosquitto_subscribe_callback_set(m_, [](mosquitto*, void* self, int, int, const int*) {
      auto* r = static_cast<Receiver*>(self);
      std::lock_guard lock(r->mu_);
      r->subscribed_ = true;
    });
    mosquitto_message_callback_set(m_, [](mosquitto*, void* self, const mosquitto_message* msg) {
      auto* r = static_cast<Receiver*>(self);
      std::lock_guard lock(r->mu_);
      r->topics_.insert(msg->topic);
    });
    if (mosquitto_connect(m_, "127.0.0.1", port, 60) != MOSQ_ERR_SUCCESS) return;
    looping_ = mosquitto_loop_start(m_) == MOSQ_ERR_SUCCESS;
  }
  ~Receiver() {
    if (looping_) {
      mosquitto_disconnect(m_);
      mosquitto_loop_stop(m_, false);
    }
    mosquitto_destroy(m_);
  }
  bool Subscribed() {
    return WaitUntil(
        [&] {
          std::lock_guard lock(mu_);
          return subscribed_;
        },
        10s);
  }
  std::set<std::string> Topics() {
    std::lock_guard lock(mu_);
    return topics_;
  }

 private:
  const std::string filter_;
  mosquitto* m_ = nullptr;
  bool looping_ = false;
  std::mutex mu_;
  bool subscribed_ = false;
  std::set<std::string> topics_;
};

class FaultMatrix : public ::testing::Test {
 protected:
  void SetUp() override {
    row_.name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // The broker started below inherits the limit; rows with thousands of connections need it.
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
      files.rlim_cur = files.rlim_max;
      ::setrlimit(RLIMIT_NOFILE, &files);
    }
    // Persistent, so the receiver's session and queued messages survive a restart.
    stack_.broker().AddConfig("persistence true");
    stack_.broker().AddConfig("persistence_location " + stack_.dir() + "/");
    stack_.broker().AddConfig("max_queued_messages 0");
    ASSERT_TRUE(stack_.StartPeers());
    receiver_ = std::make_unique<Receiver>(stack_.broker().port(), "faults/#");
    ASSERT_TRUE(receiver_->Subscribed());
    ASSERT_TRUE(stack_.StartGateway());
  }

  void TearDown() override {
    row_.held = !HasFailure();
    Rows().push_back(row_);
  }

  // Starts the service with the row's configuration and the keys given on top.
  void StartOstrel(const json& more = json::object()) {
    json config = config_;
    config.merge_patch(more);
    ASSERT_TRUE(stack_.StartOstrel({.config = config}));
  }

  int StopOstrel(std::chrono::milliseconds bound) { return stack_.StopOstrel(bound); }
  std::string Log() const { return stack_.Log(); }

  // A job of this row publishing on a topic of its own; returns its key. more holds further keys
  // of the task.
  int64_t Enqueue(const std::string& url, const std::string& tmpl, int qos = 1, int retries = 1,
                  int timeout = 2, const std::string& variables = kVariables,
                  const json& more = json::object()) {
    const std::string topic = "faults/" + row_.name + "/" + std::to_string(topics_.size());
    json task{
        {"url", url}, {"topic", topic}, {"template", tmpl}, {"qos", qos}, {"timeout", timeout}};
    task.update(more);
    const int64_t key = stack_.EnqueueTask(task, variables, retries);
    topics_[key] = topic;
    return key;
  }

  std::set<int64_t> CompletedKeys() const {
    std::set<int64_t> keys;
    for (const auto& c : stack_.gateway().Completed()) keys.insert(c.Key);
    return keys;
  }

  // Waits until no job of the row is open any more (each completed or in an incident).
  bool AllEnded(std::chrono::milliseconds bound = 30s) {
    return WaitUntil([&] { return stack_.gateway().OpenCount() == 0; }, bound);
  }

  // The row's counts, and the checks that nothing was lost or faked. Call when every job ended.
  void Tally() {
    const auto completed = stack_.gateway().Completed();
    const auto failed = stack_.gateway().Failed();
    std::set<int64_t> done;
    for (const auto& c : completed) EXPECT_TRUE(done.insert(c.Key).second) << "twice: " << c.Key;
    for (const auto& f : failed) {
      EXPECT_FALSE(f.ErrorMessage.empty()) << "a failure without a reason: " << f.Key;
    }
    // Every completed job's message reached the broker: the receiver gets it.
    std::set<std::string> expected;
    for (int64_t key : done) expected.insert(topics_.at(key));
    const bool all_received = WaitUntil(
        [&] {
          const auto got = ReceivedTopics();
          for (const auto& t : expected) {
            if (!got.count(t)) return false;
          }
          return true;
        },
        10s);
    EXPECT_TRUE(all_received) << "a job completed without its message";
    row_.created = topics_.size();
    row_.completed = done.size();
    row_.failed = failed.size();
    row_.incidents = stack_.gateway().Incidents().size();
    row_.open = stack_.gateway().OpenCount();
    row_.received = ReceivedTopics().size();
    EXPECT_EQ(row_.open, 0) << "jobs left activated";
    EXPECT_EQ(row_.completed + row_.incidents, row_.created) << "jobs neither completed nor failed";
  }

  // What every receiver of the row got.
  std::set<std::string> ReceivedTopics() const {
    std::set<std::string> got = receiver_->Topics();
    for (const auto& r : more_receivers_) got.merge(r->Topics());
    return got;
  }

  // The service is up and serving: one more job completes and its message arrives.
  void ServesAgain() {
    ASSERT_TRUE(stack_.process().Running()) << Log();
    const int64_t key = Enqueue(stack_.broker().url(), "final");
    ASSERT_TRUE(WaitUntil([&] { return CompletedKeys().count(key) > 0; }, 20s)) << Log();
    ASSERT_TRUE(WaitUntil([&] { return receiver_->Topics().count(topics_[key]) > 0; }, 10s));
  }

  // Amid the load the broker stops, stays away 2 s and starts again on its port.
  void Outage() {
    ASSERT_TRUE(WaitUntil([&] { return stack_.gateway().Completed().size() >= 20; }, 20s)) << Log();
    stack_.broker().Stop();
    std::this_thread::sleep_for(2s);  // the outage itself
    ASSERT_TRUE(stack_.broker().Start());
  }

  // Probes the monitor amid the row's load, each on a fresh connection as a prober makes them, the
  // paths in turn, one every 100 ms until every job of the row ended and at least min_probes were
  // made: each must answer 200 within a second. The row's note gives the first answer, which
  // waits for the connections made just before it to be taken up, and the slowest of the rest.
  void Probe(int port, const std::vector<std::string>& paths, size_t min_probes) {
    std::vector<long long> waits_ms;
    while (waits_ms.size() < min_probes || stack_.gateway().OpenCount() > 0) {
      const std::string& path = paths[waits_ms.size() % paths.size()];
      httplib::Client probe("127.0.0.1", port);
      probe.set_connection_timeout(1s);
      probe.set_read_timeout(1s);
      const auto asked = Clock::now();
      const auto res = probe.Get(path);
      waits_ms.push_back(
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked).count());
      ASSERT_TRUE(res && res->status == 200) << path << " probe " << waits_ms.size()
                                             << " unanswered after " << waits_ms.back() << " ms";
      ASSERT_LT(waits_ms.size(), 200u) << Log();
      std::this_thread::sleep_for(100ms);
    }
    row_.note = fmt::format("{} probes of {}: the first answered in {} ms, the rest within {} ms",
                            waits_ms.size(), fmt::join(paths, " and "), waits_ms.front(),
                            *std::max_element(waits_ms.begin() + 1, waits_ms.end()));
  }

  Row row_;
  // Jobs stay with the service for the whole row, and the platform's answers are awaited 1 s.
  json config_ = {{"Zeebe", {{"JobTimeout", "60s"}}}, {"API", {{"Timeout", 1}}}};
  ServiceStack stack_{OSTREL_BINARY};
  std::unique_ptr<Receiver> receiver_;
  std::vector<std::unique_ptr<Receiver>> more_receivers_;  // of a row's further brokers
  std::map<int64_t, std::string> topics_;
};

const auto* const kPrintMatrix = ::testing::AddGlobalTestEnvironment(new PrintMatrix);

// A stop under load ends every job the service took before the process exits; a new process
// then takes the rest.
TEST_F(FaultMatrix, SigtermUnderLoad) {
  constexpr int kJobs = 300;
  for (int i = 0; i < kJobs; ++i) Enqueue(stack_.broker().url(), kBusyTemplate);
  StartOstrel();
  ASSERT_TRUE(WaitUntil([&] { return stack_.gateway().Completed().size() >= 20; }, 20s)) << Log();
  const auto stop = Clock::now();
  EXPECT_EQ(StopOstrel(10s), 0) << Log();
  EXPECT_LT(Clock::now() - stop, 10s);
  const size_t ended = CompletedKeys().size() + stack_.gateway().Failed().size();
  EXPECT_EQ(stack_.gateway().ActivatedCount(), static_cast<int64_t>(ended))
      << "a taken job was left";
  EXPECT_LT(ended, static_cast<size_t>(kJobs)) << "the stop came after the load";

  StartOstrel();
  ASSERT_TRUE(AllEnded());
  ServesAgain();
  Tally();
}

// The broker goes away mid-run and comes back on its port: jobs during the outage fail with the
// reason, and publishing resumes without a restart of the service.
TEST_F(FaultMatrix, BrokerRestartedMidRun) {
  StartOstrel();
  for (int i = 0; i < 300; ++i) Enqueue(stack_.broker().url(), kBusyTemplate);
  Outage();
  ASSERT_TRUE(AllEnded()) << Log();
  ServesAgain();
  Tally();
}

// The same outage with 3 retries per job and a back-off longer than the outage: the retries land
// after the broker is back, so no job becomes an incident.
TEST_F(FaultMatrix, BrokerRestartedWithRetriesAndBackoff) {
  StartOstrel({{"Zeebe", {{"RetryBackoff", "3s"}}}});
  for (int i = 0; i < 300; ++i) Enqueue(stack_.broker().url(), kBusyTemplate, 1, 3);
  Outage();
  ASSERT_TRUE(AllEnded()) << Log();
  ServesAgain();
  Tally();
  EXPECT_EQ(row_.incidents, 0u);
}

// A frozen broker takes publishes and never acknowledges them: each job fails at its 2 s time-out,
// and a stop with publishes still in flight ends within its bound.
TEST_F(FaultMatrix, BrokerFrozenWithPublishesInFlight) {
  constexpr int kConcurrency = 4;  // the service's default handler threads
  StartOstrel();
  const int64_t warm = Enqueue(stack_.broker().url(), "warm");
  ASSERT_TRUE(WaitUntil([&] { return CompletedKeys().count(warm) > 0; }, 20s)) << Log();
  stack_.broker().Pause();
  const auto frozen = Clock::now();
  for (int i = 0; i < kConcurrency; ++i) Enqueue(stack_.broker().url(), "frozen");
  ASSERT_TRUE(WaitUntil([&] { return stack_.gateway().Failed().size() == kConcurrency; }, 20s))
      << Log();
  EXPECT_LT(Clock::now() - frozen, 2s + 2s) << "a job outlived its time-out";

  const int64_t taken = stack_.gateway().ActivatedCount();
  for (int i = 0; i < kConcurrency; ++i) Enqueue(stack_.broker().url(), "in flight at the stop");
  ASSERT_TRUE(
      WaitUntil([&] { return stack_.gateway().ActivatedCount() == taken + kConcurrency; }, 20s));
  const auto stop = Clock::now();
  EXPECT_EQ(StopOstrel(10s), 0) << Log();
  // The waits end at the largest time-out (2 s); the service lingers 1 s at exit.
  EXPECT_LT(Clock::now() - stop, 6s);
  stack_.broker().Resume();

  StartOstrel();
  ASSERT_TRUE(AllEnded()) << Log();
  ServesAgain();
  Tally();
}

// A broker that accepts the TCP connection and never answers CONNECT (a frozen one), beside a
// healthy broker: the healthy broker's jobs wait at most one round of the dead one's time-out.
TEST_F(FaultMatrix, DeadBrokerBesideAHealthyOne) {
  constexpr int kConcurrency = 4;
  MosquittoBroker dead;
  ASSERT_TRUE(dead.Start());
  dead.Pause();
  StartOstrel();
  const int64_t warm = Enqueue(stack_.broker().url(), "warm");
  ASSERT_TRUE(WaitUntil([&] { return CompletedKeys().count(warm) > 0; }, 20s)) << Log();

  const auto start = Clock::now();
  std::set<int64_t> healthy;
  for (int i = 0; i < 5 * kConcurrency; ++i) {
    if (i % 5 == 0) Enqueue(dead.url(), "never");
    healthy.insert(Enqueue(stack_.broker().url(), "healthy"));
  }
  ASSERT_TRUE(WaitUntil(
      [&] {
        const auto done = CompletedKeys();
        for (int64_t k : healthy) {
          if (!done.count(k)) return false;
        }
        return true;
      },
      20s))
      << Log();
  EXPECT_LT(Clock::now() - start, 2s + 1500ms) << "healthy jobs waited on the dead broker";
  ASSERT_TRUE(AllEnded()) << Log();
  EXPECT_EQ(stack_.gateway().Failed().size(), static_cast<size_t>(kConcurrency));
  ServesAgain();
  Tally();
}

// Hostile jobs fail with their reason and the service goes on: variables 100,000 levels deep, a
// 1 MB template and a script that loops inside a built-in.
TEST_F(FaultMatrix, HostileJobs) {
  StartOstrel();
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const int64_t nested =
      Enqueue(stack_.broker().url(), "x", 1, 1, 2, R"({"#project":"demo","v":)" + deep + "}");
  // A megabyte of templates side by side, and a megabyte of templates nested in each other.
  std::string wide;
  while (wide.size() < (1u << 20)) wide += "${n}<js>${n} * 2</js>";
  const int64_t huge = Enqueue(stack_.broker().url(), wide);
  std::string open, close;  // outermost first; the closers are read back innermost first
  for (size_t i = 0; open.size() + close.size() < (1u << 20); ++i) {
    open += i % 2 ? "${" : "{{";
    close += i % 2 ? "}" : "}}";
  }
  std::reverse(close.begin(), close.end());
  const int64_t nested_tmpl = Enqueue(stack_.broker().url(), open + "n" + close);
  const int64_t loop =
      Enqueue(stack_.broker().url(),
              "<js>${n} + (function () { while (true) new Array(1000000).join('x') })()</js>");
  ASSERT_TRUE(AllEnded()) << Log();
  std::map<int64_t, std::string> reasons;
  for (const auto& f : stack_.gateway().Failed()) reasons[f.Key] = f.ErrorMessage;
  EXPECT_EQ(reasons[nested], "获取变量错误,json: value nested deeper than 1000 levels");
  EXPECT_NE(reasons[loop].find("脚本函数执行错误,RangeError"), std::string::npos) << reasons[loop];
  // A megabyte of text is no fault in itself: such a job may complete (with its message, which
  // Tally checks) or fail with a reason.
  for (int64_t key : {huge, nested_tmpl}) {
    EXPECT_TRUE(reasons.count(key) || CompletedKeys().count(key));
    std::printf(
        "1 MB template: %s\n",
        reasons.count(key)
            ? ("failed, " + std::to_string(reasons[key].size()) + " bytes of reason").c_str()
            : "completed");
  }
  ServesAgain();
  Tally();
}

// What the kernel says of a process: its threads and resident memory.
struct ProcessFootprint {
  long threads = -1;
  long rss_kib = -1;
};

// The resident size comes from smaps_rollup: status's VmRSS is kept per thread and lags by up to
// 64 pages for each of them, which with a hundred threads is the size being measured.
ProcessFootprint FootprintOf(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid);
  return {ostrel::testing::ProcField(dir + "/status", "Threads:"),
          ostrel::testing::ProcField(dir + "/smaps_rollup", "Rss:")};
}

std::string MiB(long kib) { return fmt::format("{:.1f} MiB", static_cast<double>(kib) / 1024); }

// The footprint once it stopped changing: two readings a second apart that agree within 1%.
ProcessFootprint SettledFootprint(pid_t pid) {
  ProcessFootprint last = FootprintOf(pid);
  WaitUntil(
      [&] {
        std::this_thread::sleep_for(1s);
        const ProcessFootprint now = FootprintOf(pid);
        const bool settled = std::abs(now.rss_kib - last.rss_kib) * 100 <= last.rss_kib &&
                             now.threads == last.threads;
        last = now;
        return settled;
      },
      20s);
  return last;
}

// Jobs of one device identity each ("clientid": "dev-${deviceId}"), numbered from first.
std::set<int64_t> EnqueueIdentities(
    const std::function<int64_t(const std::string&, const json&)>& enqueue, int first, int count) {
  std::set<int64_t> keys;
  for (int i = first; i < first + count; ++i) {
    keys.insert(enqueue(R"({"#project":"demo","deviceId":)" + std::to_string(i) + "}",
                        {{"clientid", "dev-${deviceId}"}}));
  }
  return keys;
}

// Three rounds of jobs for 100 distinct brokers, each with a 1 s idle length, and a sweep every
// second. The connections share the service's few network threads, so the threads stay flat while
// they are pooled and after they expired. The allocator keeps some freed memory for reuse and
// settles over the first two rounds (by a few hundred KiB, as much as the first round's growth), so
// memory is judged by the last round: it must reuse what the earlier ones left, where a leak would
// add the same growth every round.
TEST_F(FaultMatrix, HundredBrokersExpire) {
  constexpr int kBrokers = 100;
  constexpr int kRounds = 3;
  std::vector<std::unique_ptr<MosquittoBroker>> brokers;
  for (int i = 0; i < kBrokers; ++i) {
    brokers.push_back(std::make_unique<MosquittoBroker>());
    ASSERT_TRUE(brokers.back()->Start());
    more_receivers_.push_back(std::make_unique<Receiver>(brokers.back()->port(), "faults/#"));
    ASSERT_TRUE(more_receivers_.back()->Subscribed());
  }
  StartOstrel({{"MQTT", {{"IdleSweep", "1s"}}}});
  // The baseline: one connection (the main broker's, kept) and the job path warmed by a job.
  const int64_t warm = Enqueue(stack_.broker().url(), "warm");
  ASSERT_TRUE(WaitUntil([&] { return CompletedKeys().count(warm) > 0; }, 20s)) << Log();
  const ProcessFootprint base = SettledFootprint(stack_.process().pid());

  std::vector<std::string> figures{fmt::format("{} threads, {}", base.threads, MiB(base.rss_kib))};
  std::vector<ProcessFootprint> expired;
  for (int round = 0; round < kRounds; ++round) {
    for (const auto& broker : brokers) {
      Enqueue(broker->url(), "plain", 1, 1, 2, kVariables, {{"idle", 1}});
    }
    ASSERT_TRUE(AllEnded()) << Log();
    const ProcessFootprint busy = FootprintOf(stack_.process().pid());
    // gRPC may start a timer thread of its own meanwhile.
    EXPECT_LE(busy.threads, base.threads + 1) << "threads grew with the connections";
    // Expiry comes twice the idle length after the last use, at the next sweep. gRPC may have
    // started a timer thread of its own meanwhile.
    ProcessFootprint after;
    EXPECT_TRUE(WaitUntil(
        [&] {
          after = FootprintOf(stack_.process().pid());
          return after.threads <= base.threads + 1;
        },
        15s))
        << "threads: " << base.threads << " before, " << after.threads << " after expiry";
    after = SettledFootprint(stack_.process().pid());
    expired.push_back(after);
    figures.push_back(fmt::format("{} busy, {} expired", busy.threads, after.threads));
    figures.back() += fmt::format(" ({} -> {})", MiB(busy.rss_kib), MiB(after.rss_kib));
  }
  const long first_growth = expired[0].rss_kib - base.rss_kib;
  // Under AddressSanitizer (whose quarantine holds freed memory) only the threads tell.
  if (!ostrel::testing::kAddressSanitizer) {
    EXPECT_LE(expired[kRounds - 1].rss_kib - expired[kRounds - 2].rss_kib,
              std::max(first_growth / 2, 256L))
        << "the second round kept memory again: " << fmt::format("{}", fmt::join(figures, "; "));
  }
  row_.note = "threads and RSS: " + fmt::format("{}", fmt::join(figures, "; "));
  ServesAgain();
  Tally();
}

// 2,000 device identities on one broker: a task per device publishing as the device, so each is
// a pooled connection of its own. Every job completes, on a few network threads, with one to three
// descriptors a connection, and the idle service costs next to nothing.
TEST_F(FaultMatrix, TwoThousandIdentities) {
  constexpr int kIdentities = 2000;
  StartOstrel();
  const int64_t warm = Enqueue(stack_.broker().url(), "warm");
  ASSERT_TRUE(WaitUntil([&] { return CompletedKeys().count(warm) > 0; }, 20s)) << Log();
  const pid_t pid = stack_.process().pid();
  const long base_files = ostrel::testing::OpenFiles(pid);

  const auto start = Clock::now();
  EnqueueIdentities(
      [&](const std::string& variables, const json& more) {
        return Enqueue(stack_.broker().url(), "plain", 1, 1, 10, variables, more);
      },
      0, kIdentities);
  ASSERT_TRUE(AllEnded(180s)) << Log();
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  EXPECT_EQ(stack_.gateway().Failed().size(), 0u);

  const ProcessFootprint busy = FootprintOf(pid);
  const double files_per_connection =
      static_cast<double>(ostrel::testing::OpenFiles(pid) - base_files) / kIdentities;
  const double idle_cpu = ostrel::testing::CpuMsPerSecond(pid, 5s);
  EXPECT_LE(busy.threads, 64) << "threads grew with the connections";
  EXPECT_LE(files_per_connection, 3.0);
  EXPECT_GE(files_per_connection, 1.0) << "connections missing from the pool?";
  EXPECT_LE(idle_cpu, 10.0) << "ms of CPU per second while idle";
  row_.note = fmt::format(
      "{} connections in {:.1f} s: {} threads, {:.2f} descriptors a connection, {}, idle CPU "
      "{:.1f} ms/s",
      kIdentities, took, busy.threads, files_per_connection, MiB(busy.rss_kib), idle_cpu);
  ServesAgain();
  Tally();
}

// A frozen broker among 500 healthy identities: its jobs hold the handlers for one round of their
// time-out and stall nothing else, so the healthy jobs take at most that much longer than the same
// number of healthy jobs alone.
TEST_F(FaultMatrix, FrozenBrokerAmongFiveHundredIdentities) {
  constexpr int kIdentities = 500;
  constexpr int kConcurrency = 4;  // the service's default handler threads
  constexpr int kTimeout = 2;
  MosquittoBroker frozen;
  ASSERT_TRUE(frozen.Start());
  frozen.Pause();
  StartOstrel();
  const int64_t warm = Enqueue(stack_.broker().url(), "warm");
  ASSERT_TRUE(WaitUntil([&] { return CompletedKeys().count(warm) > 0; }, 20s)) << Log();

  auto healthy = [&](int first) {
    const auto start = Clock::now();
    const auto keys = EnqueueIdentities(
        [&](const std::string& variables, const json& more) {
          return Enqueue(stack_.broker().url(), "healthy", 1, 1, kTimeout, variables, more);
        },
        first, kIdentities);
    const bool done = WaitUntil(
        [&] {
          const auto completed = CompletedKeys();
          return std::all_of(keys.begin(), keys.end(),
                             [&](int64_t k) { return completed.count(k) > 0; });
        },
        120s);
    EXPECT_TRUE(done) << Log();
    return Clock::now() - start;
  };
  const auto alone = healthy(0);
  // One job per handler for the frozen broker, ahead of the healthy ones.
  for (int i = 0; i < kConcurrency; ++i) Enqueue(frozen.url(), "never", 1, 1, kTimeout);
  const auto beside = healthy(kIdentities);
  EXPECT_LT(beside, alone + std::chrono::seconds(kTimeout) + 1500ms)
      << "healthy jobs waited on the frozen broker";
  ASSERT_TRUE(AllEnded()) << Log();
  EXPECT_EQ(stack_.gateway().Failed().size(), static_cast<size_t>(kConcurrency));
  row_.note =
      fmt::format("{} healthy jobs alone {} ms, beside the frozen broker {} ms", kIdentities,
                  std::chrono::duration_cast<std::chrono::milliseconds>(alone).count(),
                  std::chrono::duration_cast<std::chrono::milliseconds>(beside).count());
  frozen.Resume();
  ServesAgain();
  Tally();
}

// The gateway goes away mid-run and comes back on its port with its jobs: the commands lost
// meanwhile leave their jobs to time out at the gateway (5 s here) and be handed out again.
TEST_F(FaultMatrix, GatewayRestartedMidRun) {
  StartOstrel({{"Zeebe", {{"JobTimeout", "5s"}}}});
  for (int i = 0; i < 300; ++i) Enqueue(stack_.broker().url(), kBusyTemplate);
  ASSERT_TRUE(WaitUntil([&] { return stack_.gateway().Completed().size() >= 20; }, 20s)) << Log();
  stack_.gateway().Stop();
  std::this_thread::sleep_for(2s);  // the outage itself
  ASSERT_TRUE(stack_.StartGateway());
  ASSERT_TRUE(AllEnded()) << Log();
  ServesAgain();
  Tally();
}

// 200 idle connections and 20 that drip a request byte by byte on the monitoring port, amid the
// load: every job completes and /health/live answers every probe within a second.
TEST_F(FaultMatrix, MonitorPortFlooded) {
  const int monitor = FreePort();
  StartOstrel({{"Monitor", {{"Address", "127.0.0.1:" + std::to_string(monitor)}}}});
  ASSERT_TRUE(ostrel::testing::WaitForPort(monitor, 10s));
  ostrel::testing::TcpFlood flood(monitor, 200, 20);
  for (int i = 0; i < 300; ++i) Enqueue(stack_.broker().url(), kBusyTemplate);
  ASSERT_NO_FATAL_FAILURE(Probe(monitor, {"/health/live"}, 10));
  ASSERT_TRUE(AllEnded()) << Log();
  EXPECT_EQ(stack_.gateway().Failed().size(), 0u);
  ServesAgain();
  Tally();
}

// Past the monitor's cap on connections: 1,000 idle connections and 50 that drip a request, amid
// the load. The new connections make room by closing the longest idle ones, so /health/live and
// /health/ready answer every probe within a second.
TEST_F(FaultMatrix, MonitorPastItsConnectionCap) {
  const int monitor = FreePort();
  StartOstrel({{"Monitor", {{"Address", "127.0.0.1:" + std::to_string(monitor)}}}});
  ASSERT_TRUE(ostrel::testing::WaitForPort(monitor, 10s));
  for (int i = 0; i < 300; ++i) Enqueue(stack_.broker().url(), kBusyTemplate);
  // Ready once the gateway has answered a poll, which the jobs bring about.
  ASSERT_TRUE(WaitUntil(
      [&] {
        const auto res = httplib::Client("127.0.0.1", monitor).Get("/health/ready");
        return res && res->status == 200;
      },
      10s))
      << Log();
  ostrel::testing::TcpFlood flood(monitor, 1000, 50);
  ASSERT_EQ(flood.connected(), 1050);
  ASSERT_NO_FATAL_FAILURE(Probe(monitor, {"/health/live", "/health/ready"}, 20));
  ASSERT_TRUE(AllEnded()) << Log();
  EXPECT_EQ(stack_.gateway().Failed().size(), 0u);
  ServesAgain();
  Tally();
}

// Jobs whose template needs a platform record, and so the project's token from Redis.
class PlatformFaults : public FaultMatrix {
 protected:
  void SetUp() override {
    FaultMatrix::SetUp();
    ASSERT_TRUE(StoreTokens());
    ASSERT_TRUE(stub_.Start());
    config_["API"]["Host"] = stub_.host();
    stub_.Answer("GET", "/core/systemVariable", kLimit);
  }

  // Tokens of two projects: the service keeps a token it has read, so jobs of the second project
  // are the ones that need Redis while it is away.
  bool StoreTokens() {
    const int64_t expires = std::chrono::duration_cast<std::chrono::seconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count() +
                            3600;
    const json token{{"tokenType", "Bearer"}, {"accessToken", "tok"}, {"expiresAt", expires}};
    for (const char* project : {"demo", "other"}) {
      if (stack_.redis().Command({"HSET", "authToken", project, token.dump()}).error) return false;
    }
    return true;
  }

  // Enqueues n platform jobs of the project and waits until each ended.
  void Batch(int n, const std::string& project = "demo") {
    for (int i = 0; i < n; ++i) {
      Enqueue(stack_.broker().url(), "limit=${#$systemVariable.limit}", 1, 1, 2,
              R"({"#project":")" + project + R"(","n":5})");
    }
    ASSERT_TRUE(AllEnded()) << Log();
  }

  const StubAnswer kLimit{200, "application/json",
                          R"([{"uid":"limit","type":"number","value":10}])"};
  PlatformStub stub_;
};

TEST_F(PlatformFaults, RedisDownThenBack) {
  StartOstrel();
  Batch(10);
  const int port = stack_.redis().port();
  stack_.redis().Stop();
  Batch(10);  // the token read before serves on
  size_t before = stack_.gateway().Failed().size();
  Batch(10, "other");
  EXPECT_EQ(stack_.gateway().Failed().size(), before + 10)
      << "a token came from a Redis that is down";
  ASSERT_TRUE(stack_.redis().Start("", {}, port));
  ASSERT_TRUE(StoreTokens());
  before = CompletedKeys().size();
  Batch(10, "other");
  EXPECT_EQ(CompletedKeys().size(), before + 10) << "jobs after Redis came back failed";
  ServesAgain();
  Tally();
}

// 5xx answers and answers that never come (the API time-out is 1 s): the jobs fail with the
// reason; once the platform answers again the jobs complete.
TEST_F(PlatformFaults, PlatformErrorsAndTimeouts) {
  StartOstrel();
  Batch(5);
  stub_.Answer("GET", "/core/systemVariable", {503, "text/plain", "unavailable\n"});
  Batch(5);
  stub_.Answer("GET", "/core/systemVariable", StubAnswer::Held());
  const auto held = Clock::now();
  Batch(4);
  EXPECT_LT(Clock::now() - held, 1s + 3s) << "a held request outlived the API time-out";
  stub_.Answer("GET", "/core/systemVariable", kLimit);
  stub_.Release();
  const size_t before = CompletedKeys().size();
  Batch(5);
  EXPECT_EQ(CompletedKeys().size(), before + 5) << "jobs after the platform came back failed";
  ServesAgain();
  Tally();
}

}  // namespace
