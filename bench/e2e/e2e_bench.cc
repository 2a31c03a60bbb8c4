// End-to-end throughput of the service's job path and the memory of the service process.
//
// Throughput: N jobs go through the development gateway (in process, real gRPC on loopback), a few
// hundred open at a time; a job worker with the service's settings (32 active, 4 handlers, the
// client's defaults) takes them.
//   reference: the handler only completes the job, with no variables, as the service does.
//   service:   MqttClient::Start, i.e. handleJob -> the job frame -> templates -> the publish
//              callback -> the pooled connection to a real mosquitto, at QoS 0 and at QoS 1.
// Every scenario runs --rounds times, interleaved; the best round of each is reported (the machine
// is shared, so the best round is the one least disturbed).
//
// Worker processes: the ostrel binary and a Node.js worker on the official client (node_worker.js)
// each take the same jobs at QoS 0 and 1 as a process of their own, and the CPU time of that
// process alone is counted per job: over the whole run (start-up included) and in steady state,
// after the first fifth of the jobs, so that warm-up flatters neither side.
//
// Offered rate: the ostrel process at QoS 0 with jobs offered at a steady rate, as production
// sees them (20 and 400 a second, --rate-seconds each), and at full rate (as many open as the
// worker holds), by polling and with job streaming; before the jobs, its idle CPU. Per job: the
// CPU of the whole process (every thread), its context switches, and the time from the job's
// creation at the gateway to its publication reaching a subscriber of the broker. Each figure is
// printed beside its target and, for CPU and switches, beside the floor worker's
// (floor_worker.cc: the same jobs taken, published and completed on one thread); with --baseline
// an earlier binary runs the same, interleaved, and its figures are printed beside. The broker's
// own count of received publications must grow by exactly the number of jobs, so a run that
// completes jobs without publishing shows up as an error. Nobody consumes the publications unless
// --consume is given: the platform's consumers run elsewhere, and on a small machine their share of
// the processors would be charged to the service.
//
// --oauth runs the same with the gateway checking bearer tokens and the client fetching them.
// --protocol-version 5 publishes over MQTT 5 (tasks with "protocolVersion": 5).
//
// Memory: the ostrel binary as a child process with a real redis-server and the same gateway;
// 100 tasks with 100 distinct user names on one broker make 100 pooled connections (the pool key
// holds the credentials). Its peak RSS (VmHWM) is read from /proc while it still runs.
//
// With --monitor the monitoring endpoint runs beside the service scenarios and a scraper reads
// /metrics every second, as Prometheus would; the job path counts into its atomics either way.
// Each run also prints the CPU time of this whole process per job (the gateway's share included).
//
// Exit status 1 when a run goes wrong (failed jobs, missing publications, peers that do not
// start); a missed target is printed as such and, with --strict, also gives status 1.
#include <fmt/format.h>
#include <httplib.h>
#include <mosquitto.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "internal/app/bll/mqtt_client.h"
#include "service/init/cron/cron.h"
#include "service/init/monitor/monitor.h"
#include "service/init/zeebe/zeebe.h"
#include "service/metrics/health.h"
#include "service/metrics/metrics.h"
#include "service/util/json/json.h"
#include "test/support/mosquitto_broker.h"
#include "test/support/proc_stats.h"
#include "test/support/process.h"
#include "test/support/redis_server.h"
#include "tools/devgateway/devgateway.h"

namespace {

using namespace ostrel;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr double kQos0Target = 0.70;
constexpr double kQos1Target = 0.50;
// ostrel's steady-state CPU per job against the Node.js worker's.
constexpr double kSteadyCpuRatioTarget = 0.25;
// Whole-process CPU per job with jobs offered at a steady rate, and the idle CPU.
constexpr double kRate20TargetSeconds = 0.3e-3;
constexpr double kRate400TargetSeconds = 0.15e-3;
constexpr double kStreamOverPollTarget = 1.2;  // streaming's CPU per job at 400/s, of polling's
constexpr double kIdleTargetMsPerSecond = 2.0;
constexpr int64_t kRssTargetKb = int64_t{40} * 1024;
constexpr int kRssConnections = 100;

constexpr const char* kReceivedTopic = "$SYS/broker/publish/messages/received";

// Watches the broker: its count of publications received (from $SYS, refreshed every second),
// when consuming, the publications it delivers on "bench/#", and the publications of the latency
// runs on "latency/#". Each of those carries the steady-clock time its job was created at ("sent",
// nanoseconds, in the payload's print form "map[sent:<number>]"), and the time from there to its
// arrival is kept. Its network thread is joined by the destructor.
class BrokerWatch {
 public:
  BrokerWatch(int port, bool consume) {
    m_ = mosquitto_new(nullptr, true, this);
    mosquitto_subscribe_callback_set(m_, [](mosquitto*, void* self, int, int, const int*) {
      static_cast<BrokerWatch*>(self)->subscriptions_.fetch_add(1);
    });
    mosquitto_message_callback_set(m_, [](mosquitto*, void* self, const mosquitto_message* msg) {
      auto* watch = static_cast<BrokerWatch*>(self);
      const std::string_view topic(msg->topic);
      if (topic.starts_with("latency/")) {
        watch->KeepLatency(msg);
        return;
      }
      if (topic != kReceivedTopic) {
        watch->delivered_.fetch_add(1);
        return;
      }
      const std::string text(static_cast<const char*>(msg->payload), msg->payloadlen);
      watch->received_ = std::strtoll(text.c_str(), nullptr, 10);
    });
    if (mosquitto_connect(m_, "127.0.0.1", port, 60) != MOSQ_ERR_SUCCESS) return;
    if (mosquitto_loop_start(m_) != MOSQ_ERR_SUCCESS) return;
    looping_ = true;
    std::vector<const char*> filters{kReceivedTopic, "latency/#"};
    if (consume) filters.push_back("bench/#");
    for (const char* filter : filters) {
      if (mosquitto_subscribe(m_, nullptr, filter, 0) != MOSQ_ERR_SUCCESS) return;
    }
    subscribed_ = testing::WaitUntil(
        [&] {
          return subscriptions_.load() == static_cast<int>(filters.size()) && received_.load() >= 0;
        },
        seconds(10));
  }
  ~BrokerWatch() {
    if (looping_) {
      mosquitto_disconnect(m_);
      mosquitto_loop_stop(m_, false);
    }
    mosquitto_destroy(m_);
  }
  bool ok() const { return subscribed_; }
  // Publications the broker received since it started; the figure lags by up to a second.
  int64_t received() const { return received_; }
  // Publications delivered to this watch (consuming only).
  int64_t delivered() const { return delivered_; }
  // Publications of the latency runs so far.
  size_t latencies() {
    std::lock_guard lock(mu_);
    return latencies_ms_.size();
  }
  // Their latencies (milliseconds), and a fresh start.
  std::vector<double> TakeLatencies() {
    std::lock_guard lock(mu_);
    return std::exchange(latencies_ms_, {});
  }

 private:
  mosquitto* m_ = nullptr;
  bool looping_ = false;
  bool subscribed_ = false;
  std::atomic<int> subscriptions_{0};
  std::atomic<int64_t> received_{-1};
  std::atomic<int64_t> delivered_{0};
  std::mutex mu_;
  std::vector<double> latencies_ms_;

  void KeepLatency(const mosquitto_message* msg) {
    const auto now = Clock::now().time_since_epoch();
    const std::string_view payload(static_cast<const char*>(msg->payload), msg->payloadlen);
    const size_t at = payload.find("sent:");
    if (at == std::string_view::npos) return;
    const std::string number(payload.substr(at + 5, 32));
    const auto sent =
        std::chrono::nanoseconds(static_cast<int64_t>(std::strtod(number.c_str(), nullptr)));
    std::lock_guard lock(mu_);
    latencies_ms_.push_back(std::chrono::duration<double, std::milli>(now - sent).count());
  }
};

std::string Headers(const util::json::Value& task) {
  util::json::Value headers = util::json::Value::object();
  headers["config"] = task.dump();
  return headers.dump();
}

// The MQTT version of the tasks (--protocol-version); 4 leaves the key out, as tasks do.
int taskProtocolVersion = 4;

// A task as a workflow model would hold it: variable templates in the topic and the message.
util::json::Value Task(const std::string& url, const std::string& topic, int qos) {
  util::json::Value task = util::json::Value::object();
  task["url"] = url;
  task["topic"] = topic + "/${line}";
  task["qos"] = qos;
  task["template"] =
      util::json::Value::parse(R"({"line":"${line}","temperature":"${temperature}"})");
  if (taskProtocolVersion != 4) task["protocolVersion"] = taskProtocolVersion;
  return task;
}

constexpr const char* kVariables = R"({"#project":"bench","line":"A","temperature":21.5})";

struct Outcome {
  double seconds = 0;
  double jobsPerSecond = 0;
  double cpuPerJob = 0;        // seconds, the measured process over the whole run
  double steadyCpuPerJob = 0;  // seconds, the measured process after the first fifth of the jobs
  bool ok = false;
};

double ProcessCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The monitoring endpoint and a scraper that reads /metrics every second; both stop with it.
class ScrapedMonitor {
 public:
  ScrapedMonitor() {
    auto monitor = init::monitor::Monitor::Start({"127.0.0.1:0",
                                                  [] { return metrics::Default().Text("bench"); },
                                                  &metrics::DefaultHealth()});
    if (!monitor.ok()) {
      fmt::print(stderr, "monitor: {}\n", monitor.error().Text());
      return;
    }
    monitor_ = std::move(*monitor);
    scraper_ = std::thread([this, port = monitor_->port()] {
      httplib::Client client("127.0.0.1", port);
      std::unique_lock lock(mu_);
      while (!stop_) {
        lock.unlock();
        auto res = client.Get("/metrics");
        if (res && res->status == 200) {
          scrapes_.fetch_add(1);
          lock.lock();
          last_ = res->body;
          lock.unlock();
        }
        lock.lock();
        cv_.wait_for(lock, seconds(1), [this] { return stop_; });
      }
    });
  }
  ~ScrapedMonitor() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (scraper_.joinable()) scraper_.join();
  }
  bool ok() const { return monitor_ != nullptr; }
  int scrapes() const { return scrapes_.load(); }
  std::string last() {
    std::lock_guard lock(mu_);
    return last_;
  }

 private:
  std::unique_ptr<init::monitor::Monitor> monitor_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::string last_;  // the last scrape's text
  std::atomic<int> scrapes_{0};
  std::thread scraper_;
};

// Opens the worker that start() makes and feeds it n jobs, keeping between kLow and kHigh of them
// open at the gateway, until none is left; then closes the worker. The time runs from the
// worker's opening to the last completion. The gateway walks its open jobs on every activation,
// so a short queue keeps its own cost small and alike for every scenario.
constexpr int64_t kLow = 256;
constexpr int64_t kHigh = 512;

// A worker under measurement: start() opens it and returns what closes it; cpu() reads the CPU
// seconds charged to it so far.
struct MeasuredWorker {
  std::function<std::function<void()>()> start;
  std::function<double()> cpu;
};

Outcome RunJobs(devgateway::DevGateway& gateway, int n, const std::string& type,
                const std::string& headers, const MeasuredWorker& worker) {
  const size_t failedBefore = gateway.Failed().size();
  int enqueued = 0;
  auto feed = [&](int64_t open) {
    for (; open < kHigh && enqueued < n; ++open, ++enqueued) {
      gateway.EnqueueJob(type, headers, kVariables);
    }
  };
  feed(0);
  const auto bound = std::max<Clock::duration>(seconds(60), milliseconds(n * 5));
  const auto t0 = Clock::now();
  const double cpu0 = worker.cpu();
  auto stop = worker.start();
  // The steady state starts once a fifth of the jobs are done.
  const int64_t warm = n / 5;
  int64_t doneAtWarm = -1;
  double cpuAtWarm = 0;
  bool drained = false;
  while (Clock::now() - t0 < bound) {
    const int64_t open = gateway.OpenCount();
    const int64_t done = enqueued - open;
    if (doneAtWarm < 0 && done >= warm) {
      doneAtWarm = done;
      cpuAtWarm = worker.cpu();
    }
    if (open == 0 && enqueued == n) {
      drained = true;
      break;
    }
    if (open < kLow) feed(open);
    std::this_thread::sleep_for(milliseconds(1));
  }
  const double took = std::chrono::duration<double>(Clock::now() - t0).count();
  const double cpu = worker.cpu();
  stop();
  Outcome out;
  out.cpuPerJob = (cpu - cpu0) / n;
  if (doneAtWarm >= 0 && doneAtWarm < n) out.steadyCpuPerJob = (cpu - cpuAtWarm) / (n - doneAtWarm);
  out.seconds = took;
  out.jobsPerSecond = n / took;
  const size_t failed = gateway.Failed().size() - failedBefore;
  if (!drained) fmt::print(stderr, "  {}: jobs still open after {:.0f} s\n", type, took);
  if (failed != 0) {
    fmt::print(stderr, "  {}: {} jobs failed, first: {}\n", type, failed,
               gateway.Failed()[failedBefore].ErrorMessage);
  }
  out.ok = drained && failed == 0 && cpu >= 0;
  return out;
}

// Zeebe.StreamWindow and Zeebe.StreamCount of the streaming workers (--stream-window,
// --stream-count); -1 leaves the key out.
int streamWindow = -1;
int streamCount = -1;

// The service's configuration for a worker of type against the gateway and Redis; logs only
// errors.
std::string ServiceConfig(const std::string& type, int gatewayPort, const std::string& redisAddr,
                          bool streaming = false) {
  return fmt::format(
      "RunMode: bench\nFlowTypeName: {}\n"
      "Log:\n  Level: 4\n  Format: text\n  Output: stderr\n"
      "Zeebe:\n  GatewayAddress: 127.0.0.1:{}\n"
      "  UsePlaintextConnection: true\n  StreamEnabled: {}\n{}{}"
      "Redis:\n  Type: single\n  Addrs:\n    - {}\n  PoolSize: 10\n"
      "API:\n  Schema: http\n  Host: 127.0.0.1:1\n  Timeout: 60\n",
      type, gatewayPort, streaming,
      streaming && streamWindow >= 0 ? fmt::format("  StreamWindow: {}\n", streamWindow) : "",
      streaming && streamCount >= 1 ? fmt::format("  StreamCount: {}\n", streamCount) : "",
      redisAddr);
}

// A worker run as a process of its own (the ostrel binary or the Node.js worker), in dir, which it
// removes at the end. Its output goes to files there, shown when it ends badly.
class WorkerProcess {
 public:
  WorkerProcess(std::string dir, std::vector<std::string> argv)
      : dir_(std::move(dir)), argv_(std::move(argv)) {}
  ~WorkerProcess() { testing::RemoveTree(dir_); }
  WorkerProcess(const WorkerProcess&) = delete;
  WorkerProcess& operator=(const WorkerProcess&) = delete;

  MeasuredWorker Measured() {
    return {[this]() -> std::function<void()> {
              if (!child_.Start(argv_, dir_ + "/out", dir_ + "/err")) return [] {};
              return [this] {
                const int status = child_.Stop(seconds(30));
                if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
                  fmt::print(stderr, "  {} ended with status {:#x}; its errors:\n{}\n", argv_[0],
                             status, testing::ReadFile(dir_ + "/err"));
                }
              };
            },
            [this] { return child_.pid() > 0 ? testing::CpuSeconds(child_.pid()) : 0.0; }};
  }
  pid_t pid() const { return child_.pid(); }

 private:
  std::string dir_;
  std::vector<std::string> argv_;
  testing::ChildProcess child_;
};

int64_t StatusKb(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stoll(line.substr(field.size() + 1));
  }
  return -1;
}

// Peak RSS in kB of the ostrel binary working with kRssConnections pooled connections, or -1.
int64_t MeasureRss(const std::string& binary, testing::MosquittoBroker& broker,
                   devgateway::DevGateway& gateway, const testing::RedisServer& redis,
                   int jobsPerConnection) {
  const std::string dir = testing::MakeTempDir("ostrel-e2e-bench");
  const std::string type = "bench-rss";
  testing::WriteFile(dir + "/app.yaml", ServiceConfig(type, gateway.port(), redis.addr()));
  testing::ChildProcess ostrel;
  if (!ostrel.Start({binary, "-c", dir + "/app.yaml"}, dir + "/ostrel.out", dir + "/ostrel.err")) {
    testing::RemoveTree(dir);
    return -1;
  }
  const size_t completedBefore = gateway.Completed().size();
  const size_t failedBefore = gateway.Failed().size();
  const int total = kRssConnections * jobsPerConnection;
  for (int round = 0; round < jobsPerConnection; ++round) {
    for (int c = 0; c < kRssConnections; ++c) {
      util::json::Value task = Task(broker.url(), "bench/rss", 1);
      task["username"] = fmt::format("u{:03}", c);
      gateway.EnqueueJob(type, Headers(task), kVariables);
    }
  }
  const bool done = testing::WaitUntil(
      [&] {
        return gateway.Completed().size() + gateway.Failed().size() >=
               completedBefore + failedBefore + total;
      },
      seconds(120));
  const int64_t hwm = StatusKb(ostrel.pid(), "VmHWM");
  const int64_t rss = StatusKb(ostrel.pid(), "VmRSS");
  const int64_t threads = StatusKb(ostrel.pid(), "Threads");
  const size_t failed = gateway.Failed().size() - failedBefore;
  // Every user name connected once: the pool held exactly kRssConnections connections.
  const std::string log = broker.Log();
  int connects = 0;
  for (size_t at = log.find(", u'u"); at != std::string::npos; at = log.find(", u'u", at + 1)) {
    ++connects;
  }
  ostrel.Signal(SIGTERM);
  const int status = ostrel.Wait(seconds(30));
  fmt::print(
      "  ostrel: {} jobs, {} failed, {} broker connections, {} threads, VmRSS {} kB at the end,"
      " exit status {}\n",
      total, failed, connects, threads, rss,
      status != -1 && WIFEXITED(status) ? std::to_string(WEXITSTATUS(status)) : "none");
  const bool ok = done && failed == 0 && connects == kRssConnections && status != -1 &&
                  WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (!ok) {
    fmt::print(stderr, "  the ostrel run went wrong; its log:\n{}\n",
               testing::ReadFile(dir + "/ostrel.err"));
  }
  testing::RemoveTree(dir);
  return ok ? hwm : -1;
}

const char* Verdict(bool met) { return met ? "met" : "MISSED"; }

// What one offered-rate run of the ostrel process measured.
struct OfferedOutcome {
  double medianMs = 0;  // creation to publication
  double p99Ms = 0;
  double jobsPerSecond = 0;
  double cpuPerJob = 0;       // seconds, every thread of the worker process
  double switchesPerJob = 0;  // context switches of every thread of the worker process
  double load = 0;            // the machine's load average (1 minute) at the end
  bool ok = false;
};

// The machine's load average over the last minute: the machine is shared, so every figure is
// printed with it.
double LoadAverage() { return std::strtod(testing::ReadFile("/proc/loadavg").c_str(), nullptr); }

// Where the offered task publishes, its line variable filled in.
constexpr const char* kOfferedTopic = "latency/qos0/A";

// Publishes the job's creation time, so a subscriber can tell its latency.
util::json::Value OfferedTask(const std::string& brokerUrl) {
  util::json::Value task = Task(brokerUrl, "latency/qos0", 0);
  task["template"] = util::json::Value::parse(R"({"sent":"${sent}"})");
  return task;
}

void EnqueueOffered(devgateway::DevGateway& gateway, const std::string& type,
                    const std::string& headers) {
  const int64_t sent = Clock::now().time_since_epoch().count();
  gateway.EnqueueJob(type, headers,
                     fmt::format(R"({{"#project":"bench","line":"A","sent":{}}})", sent));
}

// n jobs offered to the worker process pid, already started and warm: perSecond jobs a second,
// or (0) one more whenever fewer than kFullRateWindow are on their way.
constexpr int kFullRateWindow = 32;
OfferedOutcome RunOffered(devgateway::DevGateway& gateway, BrokerWatch& watch,
                          const std::string& type, const std::string& headers, int n, int perSecond,
                          pid_t pid) {
  OfferedOutcome out;
  watch.TakeLatencies();
  const double cpu0 = testing::CpuSeconds(pid);
  const int64_t switches0 = testing::ContextSwitches(pid);
  const auto t0 = Clock::now();
  auto next = t0;
  for (int i = 0; i < n; ++i) {
    if (perSecond > 0) {
      std::this_thread::sleep_until(next);  // the arrivals' pace, not a wait for a result
      next += std::chrono::nanoseconds(1'000'000'000 / perSecond);
    } else {
      while (static_cast<int>(i - watch.latencies()) >= kFullRateWindow) {
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
    }
    EnqueueOffered(gateway, type, headers);
  }
  const bool all =
      testing::WaitUntil([&] { return watch.latencies() >= static_cast<size_t>(n); }, seconds(60));
  const double took = std::chrono::duration<double>(Clock::now() - t0).count();
  out.cpuPerJob = (testing::CpuSeconds(pid) - cpu0) / n;
  out.switchesPerJob = static_cast<double>(testing::ContextSwitches(pid) - switches0) / n;
  out.load = LoadAverage();
  std::vector<double> ms = watch.TakeLatencies();
  if (!all || ms.empty() || cpu0 < 0 || switches0 < 0) return out;
  std::sort(ms.begin(), ms.end());
  out.medianMs = ms[ms.size() / 2];
  out.p99Ms = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  out.jobsPerSecond = n / took;
  out.ok = true;
  return out;
}

// The offered-rate figures of one ostrel binary in one mode.
struct RateFigures {
  double idleMsPerSecond = -1;  // CPU while no job comes, milliseconds per second
  double idleLoad = 0;
  OfferedOutcome at20, at400, full;
  bool ok = false;
};

struct RateSettings {
  int seconds = 20;     // per offered rate
  int idleSeconds = 5;  // of the idle measurement
  int fullJobs = 2000;  // of the full-rate run
};

// The command line of a worker process for jobs of type, given a directory of its own.
using WorkerCommand =
    std::function<std::vector<std::string>(const std::string& dir, const std::string& type)>;

// The ostrel binary with the service's configuration, polling or streaming.
WorkerCommand OstrelCommand(const std::string& binary, bool streaming, int gatewayPort,
                            const std::string& redisAddr) {
  return [=](const std::string& dir, const std::string& type) -> std::vector<std::string> {
    testing::WriteFile(dir + "/app.yaml", ServiceConfig(type, gatewayPort, redisAddr, streaming));
    return {binary, "-c", dir + "/app.yaml"};
  };
}

// The floor worker (floor_worker.cc), publishing where the offered task does.
WorkerCommand FloorCommand(int gatewayPort, int brokerPort) {
  return [=](const std::string&, const std::string& type) -> std::vector<std::string> {
    return {FLOOR_WORKER, fmt::format("127.0.0.1:{}", gatewayPort), type,
            std::to_string(brokerPort), kOfferedTopic};
  };
}

// Starts the worker, lets it settle, measures its idle CPU, then offers jobs at 20 and 400 a
// second and at full rate. label and mode name it in the type of its jobs and in the output.
RateFigures MeasureRates(const WorkerCommand& command, const std::string& label,
                         const std::string& mode, devgateway::DevGateway& gateway,
                         BrokerWatch& watch, const testing::MosquittoBroker& broker,
                         const RateSettings& settings) {
  RateFigures figures;
  const std::string type = fmt::format("bench-rate-{}-{}", label, mode);
  const std::string headers = Headers(OfferedTask(broker.url()));
  const std::string dir = testing::MakeTempDir("ostrel-e2e-worker");
  WorkerProcess process(dir, command(dir, type));
  MeasuredWorker measured = process.Measured();
  auto stop = measured.start();
  const pid_t pid = process.pid();
  // The first job finds the worker ready (connected to the broker) before any clock starts.
  watch.TakeLatencies();
  EnqueueOffered(gateway, type, headers);
  if (pid <= 0 || !testing::WaitUntil([&] { return watch.latencies() == 1; }, seconds(30))) {
    stop();
    return figures;
  }
  // Idle: the start-up's work is done, and nothing comes (the stream, if any, is open). Threads
  // live as long as the process, so the run time of those there now is the process's.
  std::this_thread::sleep_for(seconds(2));
  figures.idleMsPerSecond = testing::CpuMsPerSecond(pid, seconds(settings.idleSeconds));
  figures.idleLoad = LoadAverage();
  fmt::print("  {:8} {:9} idle: {:.2f} ms CPU per second (load {:.2f})\n", label, mode,
             figures.idleMsPerSecond, figures.idleLoad);
  struct Run {
    int perSecond;
    OfferedOutcome& out;
  };
  bool ok = true;
  for (Run run : {Run{20, figures.at20}, Run{400, figures.at400}, Run{0, figures.full}}) {
    const int n = run.perSecond > 0 ? run.perSecond * settings.seconds : settings.fullJobs;
    run.out = RunOffered(gateway, watch, type, headers, n, run.perSecond, pid);
    ok = ok && run.out.ok;
    fmt::print(
        "  {:8} {:9} {:>9}: {:7.3f} ms CPU/job, median {:6.2f} ms, p99 {:6.2f} ms, "
        "{:5.1f} switches/job, {:5.0f} jobs/s (load {:.2f}){}\n",
        label, mode, run.perSecond > 0 ? fmt::format("{}/s", run.perSecond) : "full rate",
        1e3 * run.out.cpuPerJob, run.out.medianMs, run.out.p99Ms, run.out.switchesPerJob,
        run.out.jobsPerSecond, run.out.load, run.out.ok ? "" : " (run went wrong)");
  }
  stop();
  figures.ok = ok;
  return figures;
}

// The best round of one scenario: the most jobs per second and the least CPU per job.
struct Best {
  double jobsPerSecond = 0;
  double cpuPerJob = 0;
  double steadyCpuPerJob = 0;
  void Add(const Outcome& o) {
    jobsPerSecond = std::max(jobsPerSecond, o.jobsPerSecond);
    cpuPerJob = cpuPerJob == 0 ? o.cpuPerJob : std::min(cpuPerJob, o.cpuPerJob);
    steadyCpuPerJob =
        steadyCpuPerJob == 0 ? o.steadyCpuPerJob : std::min(steadyCpuPerJob, o.steadyCpuPerJob);
  }
};

std::string CpuText(const Outcome& o) {
  return fmt::format("{:.1f} us CPU per job ({:.1f} us in steady state)", 1e6 * o.cpuPerJob,
                     1e6 * o.steadyCpuPerJob);
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "End-to-end benchmark: service job path against a bare worker and a Node.js worker;"
      " service memory"};
  int jobs = 20000;
  int rounds = 3;
  int rssJobsPerConnection = 10;
  bool skipRss = false;
  bool skipProcesses = false;
  bool skipRates = false;
  RateSettings rateSettings;
  std::string baseline;
  bool strict = false;
  std::string only;
  bool consume = false;
  bool monitor = false;
  std::string binary = OSTREL_BINARY;
  app.add_option("-n,--jobs", jobs, "jobs per scenario and round")->check(CLI::PositiveNumber);
  app.add_option("--rounds", rounds, "rounds of each scenario; the best counts")
      ->check(CLI::PositiveNumber);
  app.add_option("--rss-jobs", rssJobsPerConnection, "jobs per connection in the memory run")
      ->check(CLI::PositiveNumber);
  app.add_flag("--skip-rss", skipRss, "leave out the memory run");
  app.add_flag("--skip-rates", skipRates, "leave out the offered-rate runs");
  app.add_option("--rate-seconds", rateSettings.seconds, "seconds per offered rate (20 and 400/s)")
      ->check(CLI::PositiveNumber);
  app.add_option("--idle-seconds", rateSettings.idleSeconds, "seconds of the idle measurement")
      ->check(CLI::PositiveNumber);
  app.add_option("--full-rate-jobs", rateSettings.fullJobs, "jobs of the full-rate run")
      ->check(CLI::PositiveNumber);
  app.add_option("--stream-window", streamWindow,
                 "Zeebe.StreamWindow of the streaming workers (bytes; default: the service's)")
      ->check(CLI::Range(0, 16 << 20));
  app.add_option("--stream-count", streamCount,
                 "Zeebe.StreamCount of the streaming workers (default: the service's)")
      ->check(CLI::Range(1, 64));
  app.add_option("--baseline", baseline,
                 "an earlier ostrel binary, measured in the offered-rate runs beside this one");
  app.add_flag("--skip-processes", skipProcesses,
               "leave out the worker processes (ostrel against the Node.js worker)");
  app.add_flag("--strict", strict, "a missed target gives exit status 1");
  app.add_option("--only", only,
                 "run one scenario alone (for profiling): ref, qos0, qos1 (in process), "
                 "processes (ostrel and Node.js worker processes), ostrel (its process alone), "
                 "rates (the offered-rate runs)")
      ->check(CLI::IsMember({"ref", "qos0", "qos1", "processes", "ostrel", "rates"}));
  app.add_flag("--consume", consume, "a subscriber in this process takes every publication");
  app.add_flag("--monitor", monitor, "serve /metrics and scrape it every second meanwhile");
  app.add_option("--ostrel", binary, "the ostrel binary for the memory run and the processes");
  bool oauth = false;
  app.add_flag("--oauth", oauth,
               "the gateway checks OAuth bearer tokens and the client fetches them (in process "
               "only)");
  app.add_option("--protocol-version", taskProtocolVersion,
                 "MQTT version of the tasks: 4 (3.1.1) or 5, with the job's identity as user "
                 "properties")
      ->check(CLI::IsMember({4, 5}));
  CLI11_PARSE(app, argc, argv);
  skipRss = skipRss || oauth || !only.empty();
  const bool ostrelAlone = only == "ostrel";
  skipProcesses = skipProcesses || oauth || (!only.empty() && only != "processes" && !ostrelAlone);
  skipRates = skipRates || oauth || (!only.empty() && only != "rates");
  const bool inProcess = only.empty() || (only != "processes" && !ostrelAlone && only != "rates");

  mosquitto_lib_init();
  testing::MosquittoBroker broker;
  broker.AddConfig("sys_interval 1");  // the received count, refreshed every second
  if (!broker.Start()) {
    fmt::print(stderr, "mosquitto did not start\n");
    return 1;
  }
  devgateway::Options gatewayOptions;
  if (oauth) gatewayOptions.OAuth = {.ClientId = "bench", .ClientSecret = "bench-secret"};
  devgateway::DevGateway gateway(gatewayOptions);
  auto port = gateway.Start();
  if (!port.ok()) {
    fmt::print(stderr, "gateway: {}\n", port.error().Text());
    return 1;
  }
  // The service's processes need Redis at start.
  testing::RedisServer redis;
  if (!(skipRss && skipProcesses && skipRates)) {
    if (!redis.Start()) {
      fmt::print(stderr, "redis-server did not start\n");
      return 1;
    }
    redis.Command({"HSET", "authToken", "bench", "sample-token"});
  }
  init::zeebe::ClientOptions clientOptions{.GatewayAddress = "127.0.0.1:" + std::to_string(*port),
                                           .UsePlaintextConnection = true};
  if (oauth) {
    clientOptions.OAuth = {.Url = gateway.TokenUrl(),
                           .ClientId = "bench",
                           .ClientSecret = "bench-secret",
                           .Audience = "bench"};
  }
  auto zbc = init::zeebe::NewClient(clientOptions);
  if (!zbc.ok()) {
    fmt::print(stderr, "zeebe client: {}\n", zbc.error().Text());
    return 1;
  }
  std::shared_ptr<init::zeebe::Client> client = *zbc;
  auto cron = std::make_shared<init::cron::Cron>();
  cron->Start();
  BrokerWatch watch(broker.port(), consume);
  if (!watch.ok()) {
    fmt::print(stderr, "the broker's counters could not be read\n");
    return 1;
  }
  std::unique_ptr<ScrapedMonitor> scraped;
  if (monitor) {
    scraped = std::make_unique<ScrapedMonitor>();
    if (!scraped->ok()) return 1;
  }

  bool ok = true;
  // Every run must have put exactly its jobs' publications on the broker.
  int64_t published = watch.received();  // what the broker must have received so far
  int64_t delivered = watch.delivered();
  auto checkPublished = [&](const std::string& label) {
    // The count lags by up to a second, and QoS 0 publications may still be on their way.
    const int64_t before = published;
    testing::WaitUntil([&] { return watch.received() >= before + jobs; }, seconds(10));
    if (consume) {
      testing::WaitUntil([&] { return watch.delivered() - delivered >= jobs; }, seconds(10));
    }
    const int64_t got = watch.received() - before;
    if (got != jobs || (consume && watch.delivered() - delivered != jobs)) {
      fmt::print(stderr, "  {}: the broker received {} publications (delivered {}) for {} jobs\n",
                 label, got, watch.delivered() - delivered, jobs);
      ok = false;
    }
    published += got;
    delivered = watch.delivered();
    return got;
  };

  Best best[3];         // reference, QoS 0, QoS 1
  double roundRef = 0;  // this round's reference, for the share printed per round
  if (inProcess) {
    fmt::print(
        "In process: {} jobs per run, {} rounds, worker: 32 active, 4 handlers, "
        "publications {}{}; CPU of this whole process (the gateway's share included)\n",
        jobs, rounds, consume ? "consumed by a subscriber" : "not consumed",
        oauth ? ", OAuth bearer tokens" : "");
  }
  for (int round = 0; inProcess && round < rounds; ++round) {
    // The reference: activate and complete, nothing else.
    const std::string refType = fmt::format("bench-ref-{}", round);
    if (only.empty() || only == "ref") {
      Outcome ref = RunJobs(
          gateway, jobs, refType, Headers(Task(broker.url(), "bench/ref", 0)),
          {[&] {
             std::shared_ptr<init::zeebe::JobWorker> worker = client->NewJobWorker(
                 refType, [](init::zeebe::JobClient& jc, const init::zeebe::ActivatedJob& job) {
                   if (Error err = jc.CompleteJob(Context::Background(), job.Key, "{}")) {
                     fmt::print(stderr, "  reference complete: {}\n", err.Text());
                   }
                 });
             return [worker] {
               worker->Close();
               worker->AwaitClose();
             };
           },
           ProcessCpuSeconds});
      ok = ok && ref.ok;
      best[0].Add(ref);
      roundRef = ref.jobsPerSecond;
      fmt::print("  round {} reference: {:.0f} jobs/s ({:.2f} s), {}\n", round + 1,
                 ref.jobsPerSecond, ref.seconds, CpuText(ref));
    }

    for (int qos : {0, 1}) {
      if (!only.empty() && only != fmt::format("qos{}", qos)) continue;
      const std::string type = fmt::format("bench-qos{}-{}", qos, round);
      // A fresh MqttClient per run: its pool starts empty, as in a fresh service.
      auto service = std::make_shared<app::bll::MqttClient>(cron, client, nullptr, nullptr, type);
      Outcome out = RunJobs(gateway, jobs, type,
                            Headers(Task(broker.url(), fmt::format("bench/qos{}", qos), qos)),
                            {[&] { return service->Start({}); }, ProcessCpuSeconds});
      const int64_t got = checkPublished(fmt::format("QoS {}", qos));
      ok = ok && out.ok;
      best[1 + qos].Add(out);
      // The machine's speed drifts between rounds; the share within one round shows the spread.
      const std::string share = roundRef > 0 ? fmt::format(", {:.1f}% of the round's reference",
                                                           100 * out.jobsPerSecond / roundRef)
                                             : "";
      fmt::print(
          "  round {} service QoS {}: {:.0f} jobs/s ({:.2f} s){}, {}, {} publications "
          "received\n",
          round + 1, qos, out.jobsPerSecond, out.seconds, share, CpuText(out), got);
    }
  }

  if (oauth) {
    fmt::print("token requests: {}, calls refused: {}\n", gateway.TokenRequests(),
               gateway.Unauthenticated());
  }
  if (scraped) {
    fmt::print("/metrics scraped {} times; the last scrape:\n{}", scraped->scrapes(),
               scraped->last());
  }
  bool met = true;
  if (only.empty()) {
    const double r0 = best[1].jobsPerSecond / best[0].jobsPerSecond;
    const double r1 = best[2].jobsPerSecond / best[0].jobsPerSecond;
    fmt::print("reference worker (activate + complete): {:>8.0f} jobs/s\n", best[0].jobsPerSecond);
    fmt::print(
        "service, QoS 0:                         {:>8.0f} jobs/s  {:5.1f}% of reference  "
        "(target >= {:.0f}%: {})\n",
        best[1].jobsPerSecond, 100 * r0, 100 * kQos0Target, Verdict(r0 >= kQos0Target));
    fmt::print(
        "service, QoS 1:                         {:>8.0f} jobs/s  {:5.1f}% of reference  "
        "(target >= {:.0f}%: {})\n",
        best[2].jobsPerSecond, 100 * r1, 100 * kQos1Target, Verdict(r1 >= kQos1Target));
    met = r0 >= kQos0Target && r1 >= kQos1Target;
  }

  if (!skipProcesses) {
    fmt::print(
        "\nWorker processes: {} jobs per run, {} rounds; CPU of the worker process alone, "
        "whole run and steady state (after the first fifth of the jobs)\n",
        jobs, rounds);
    Best procBest[2][2];  // [QoS][ostrel, Node.js]
    for (int round = 0; round < rounds; ++round) {
      for (int qos : {0, 1}) {
        for (int w = 0; w < (ostrelAlone ? 1 : 2); ++w) {
          const char* name = w == 0 ? "ostrel" : "node";
          const std::string type = fmt::format("bench-{}-qos{}-{}", name, qos, round);
          const std::string dir = testing::MakeTempDir("ostrel-e2e-worker");
          std::vector<std::string> argv{"node", NODE_WORKER, "127.0.0.1:" + std::to_string(*port),
                                        type};
          if (w == 0) {
            testing::WriteFile(dir + "/app.yaml", ServiceConfig(type, *port, redis.addr()));
            argv = {binary, "-c", dir + "/app.yaml"};
          }
          WorkerProcess process(dir, argv);
          Outcome out =
              RunJobs(gateway, jobs, type,
                      Headers(Task(broker.url(), fmt::format("bench/{}/qos{}", name, qos), qos)),
                      process.Measured());
          checkPublished(fmt::format("{} QoS {}", name, qos));
          ok = ok && out.ok;
          procBest[qos][w].Add(out);
          fmt::print("  round {} {:6} QoS {}: {:.0f} jobs/s ({:.2f} s), {}\n", round + 1, name, qos,
                     out.jobsPerSecond, out.seconds, CpuText(out));
        }
      }
    }
    if (ostrelAlone) return ok ? 0 : 1;
    fmt::print("\n{:<5} {:>24} {:>24} {:>16} {:>22}\n", "QoS", "ostrel us CPU/job",
               "Node.js us CPU/job", "ratio", "jobs/s ostrel / Node");
    fmt::print("{:<5} {:>11} {:>12} {:>11} {:>12} {:>7} {:>8}\n", "", "whole", "steady", "whole",
               "steady", "whole", "steady");
    for (int qos : {0, 1}) {
      const Best& o = procBest[qos][0];
      const Best& n = procBest[qos][1];
      const double whole = o.cpuPerJob / n.cpuPerJob;
      const double steady = o.steadyCpuPerJob / n.steadyCpuPerJob;
      // A figure that could not be read is no success.
      const bool steadyMet =
          o.steadyCpuPerJob > 0 && n.steadyCpuPerJob > 0 && steady <= kSteadyCpuRatioTarget;
      fmt::print(
          "{:<5} {:>11.1f} {:>12.1f} {:>11.1f} {:>12.1f} {:>6.2f}x {:>7.2f}x {:>8.0f} / "
          "{:.0f}  (steady target <= {:.2f}x: {})\n",
          qos, 1e6 * o.cpuPerJob, 1e6 * o.steadyCpuPerJob, 1e6 * n.cpuPerJob,
          1e6 * n.steadyCpuPerJob, whole, steady, o.jobsPerSecond, n.jobsPerSecond,
          kSteadyCpuRatioTarget, Verdict(steadyMet));
      met = met && steadyMet;
    }
  }

  if (!skipRates) {
    fmt::print(
        "\nOffered rate: the ostrel process at QoS 0, jobs offered at a steady rate ({} s per "
        "rate), polling and streaming{}; CPU of the whole process (every thread, utime + stime "
        "from "
        "/proc/<pid>/stat; idle: the run time of every thread, /proc/<pid>/task/*/schedstat) per "
        "job, context switches of every thread per job, latency from a job's creation "
        "at the gateway to its publication at a subscriber. First the floor worker "
        "(floor_worker.cc): the same jobs taken, published and completed on one thread, the "
        "least a job costs with these libraries on this machine\n",
        rateSettings.seconds,
        fmt::format("{}{}",
                    streamWindow >= 0 ? fmt::format(" (Zeebe.StreamWindow {})", streamWindow) : "",
                    streamCount >= 1 ? fmt::format(" (Zeebe.StreamCount {})", streamCount) : ""));
    // The floor: what the same jobs cost a worker that does nothing but take, publish and
    // complete them on one thread.
    const RateFigures floor = MeasureRates(FloorCommand(*port, broker.port()), "floor", "polling",
                                           gateway, watch, broker, rateSettings);
    ok = ok && floor.ok;
    // [mode][binary]: this one, and the baseline if any.
    RateFigures figures[2][2];
    const bool compare = !baseline.empty();
    for (int streaming = 0; streaming < 2; ++streaming) {
      const std::string mode = streaming == 1 ? "streaming" : "polling";
      // Interleaved, so both see the same machine.
      if (compare) {
        figures[streaming][1] =
            MeasureRates(OstrelCommand(baseline, streaming == 1, *port, redis.addr()), "baseline",
                         mode, gateway, watch, broker, rateSettings);
        ok = ok && figures[streaming][1].ok;
      }
      figures[streaming][0] =
          MeasureRates(OstrelCommand(binary, streaming == 1, *port, redis.addr()),
                       compare ? "this" : "ostrel", mode, gateway, watch, broker, rateSettings);
      ok = ok && figures[streaming][0].ok;
    }
    const RateFigures& poll = figures[0][0];
    const RateFigures& stream = figures[1][0];
    // A figure beside its target and, where it has one, the floor worker's; with a baseline the
    // baseline's figure too.
    auto row = [&](const std::string& figure, const std::string& target,
                   const std::function<std::string(const RateFigures&, const RateFigures&)>& text,
                   std::optional<bool> met,
                   const std::function<std::string(const RateFigures&)>& floorText = {}) {
      const std::string before = compare ? text(figures[0][1], figures[1][1]) : "";
      fmt::print("{:<32} {:<26} {:>14} {:>22} {:>22}{}\n", figure, target,
                 floorText ? floorText(floor) : "", before, text(poll, stream),
                 met ? fmt::format("  {}", Verdict(*met)) : "");
    };
    const auto ms = [](double seconds) { return fmt::format("{:.3f} ms/job", 1e3 * seconds); };
    fmt::print("\n{:<32} {:<26} {:>14} {:>22} {:>22}\n", "figure", "target", "floor worker",
               compare ? "baseline" : "", compare ? "this binary" : "measured");
    const auto floor20 = [&](const RateFigures& f) { return ms(f.at20.cpuPerJob); };
    const auto floor400 = [&](const RateFigures& f) { return ms(f.at400.cpuPerJob); };
    const bool poll20 = poll.at20.ok && poll.at20.cpuPerJob <= kRate20TargetSeconds;
    const bool stream20 = stream.at20.ok && stream.at20.cpuPerJob <= kRate20TargetSeconds;
    const bool poll400 = poll.at400.ok && poll.at400.cpuPerJob <= kRate400TargetSeconds;
    const bool stream400 = stream.at400.ok && stream.at400.cpuPerJob <= kRate400TargetSeconds &&
                           stream.at400.cpuPerJob <= kStreamOverPollTarget * poll.at400.cpuPerJob;
    const bool full = stream.full.ok && stream.full.jobsPerSecond >= poll.full.jobsPerSecond;
    const bool idle = poll.idleMsPerSecond >= 0 && stream.idleMsPerSecond >= 0 &&
                      poll.idleMsPerSecond <= kIdleTargetMsPerSecond &&
                      stream.idleMsPerSecond <= kIdleTargetMsPerSecond;
    const std::string perJob20 = fmt::format("<= {:.2f} ms/job", 1e3 * kRate20TargetSeconds);
    const std::string perJob400 = fmt::format("<= {:.2f} ms/job", 1e3 * kRate400TargetSeconds);
    row(
        "polling, 20 jobs/s", perJob20,
        [&](const RateFigures& p, const RateFigures&) { return ms(p.at20.cpuPerJob); }, poll20,
        floor20);
    row(
        "streaming, 20 jobs/s", perJob20,
        [&](const RateFigures&, const RateFigures& s) { return ms(s.at20.cpuPerJob); }, stream20,
        floor20);
    row(
        "polling, 400 jobs/s", perJob400,
        [&](const RateFigures& p, const RateFigures&) { return ms(p.at400.cpuPerJob); }, poll400,
        floor400);
    row(
        "streaming, 400 jobs/s",
        fmt::format("{}, <= {:.1f}x polling", perJob400, kStreamOverPollTarget),
        [&](const RateFigures& p, const RateFigures& s) {
          return fmt::format("{} ({:.2f}x)", ms(s.at400.cpuPerJob),
                             s.at400.cpuPerJob / p.at400.cpuPerJob);
        },
        stream400, floor400);
    row(
        "full rate, streaming / polling", ">= polling's jobs/s",
        [&](const RateFigures& p, const RateFigures& s) {
          return fmt::format("{:.0f} / {:.0f} jobs/s", s.full.jobsPerSecond, p.full.jobsPerSecond);
        },
        full);
    row(
        "idle, polling / streaming", fmt::format("<= {:.1f} ms/s", kIdleTargetMsPerSecond),
        [&](const RateFigures& p, const RateFigures& s) {
          return fmt::format("{:.2f} / {:.2f} ms/s", p.idleMsPerSecond, s.idleMsPerSecond);
        },
        idle);
    struct Report {
      const char* name;
      OfferedOutcome RateFigures::*at;
    };
    for (const Report& r :
         {Report{"20/s", &RateFigures::at20}, Report{"400/s", &RateFigures::at400},
          Report{"full rate", &RateFigures::full}}) {
      for (int s = 0; s < 2; ++s) {
        row(
            fmt::format("latency, {} {}", s == 0 ? "polling" : "streaming", r.name),
            "median / p99 (reported)",
            [&](const RateFigures& p, const RateFigures& st) {
              const OfferedOutcome& o = (s == 0 ? p : st).*r.at;
              return fmt::format("{:.2f} / {:.2f} ms", o.medianMs, o.p99Ms);
            },
            std::nullopt);
      }
    }
    for (int s = 0; s < 2; ++s) {
      row(
          fmt::format("switches/job, {} 20/s", s == 0 ? "polling" : "streaming"), "(reported)",
          [&](const RateFigures& p, const RateFigures& st) {
            return fmt::format("{:.1f}", (s == 0 ? p : st).at20.switchesPerJob);
          },
          std::nullopt,
          [](const RateFigures& f) { return fmt::format("{:.1f}", f.at20.switchesPerJob); });
    }
    met = met && poll20 && stream20 && poll400 && stream400 && full && idle;
  }

  if (!skipRss) {
    const int64_t hwm = MeasureRss(binary, broker, gateway, redis, rssJobsPerConnection);
    if (hwm < 0) {
      fmt::print(stderr, "memory run failed\n");
      ok = false;
    } else {
      fmt::print("ostrel peak RSS, {} pooled connections:  {:>6.1f} MB  (target < {} MB: {})\n",
                 kRssConnections, hwm / 1024.0, kRssTargetKb / 1024, Verdict(hwm < kRssTargetKb));
      met = met && hwm < kRssTargetKb;
    }
  }

  cron->Stop();
  if (!ok) return 1;
  return strict && !met ? 1 : 0;
}
