// Operations of the built ostrel binary: the monitoring endpoint's counters after a known run,
// readiness as the development gateway goes down and comes back, and the systemd notifications
// (READY, WATCHDOG cadence, STOPPING) read from a datagram socket standing in for systemd.
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "test/support/exposition.h"
#include "test/support/process.h"
#include "test/support/service_stack.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ostrel::testing::ParseExposition;
using ostrel::testing::ServiceStack;
using ostrel::testing::WaitUntil;

// A datagram socket in the place of systemd's notification socket.
class NotifySocket {
 public:
  // The path is bound at construction, so the object must exist before the service that sends to
  // it is started.
  explicit NotifySocket(std::string path) : path_(std::move(path)) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // copy() writes no terminator. The zeroed addr and the one byte held back supply it.
    path_.copy(addr.sun_path, sizeof(addr.sun_path) - 1);
    // The result is kept rather than asserted here, since a fatal gtest assertion cannot be used
    // in a constructor. The test asserts ok() instead.
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  }
  ~NotifySocket() {
    // Closing a Unix socket leaves its name in the file system, so the path is removed as a
    // separate step.
    if (fd_ >= 0) ::close(fd_);
    ::unlink(path_.c_str());
  }
  bool ok() const { return ok_; }

  // One datagram with the moment the test read it, not the moment it was sent.
  struct Message {
    std::string text;
    std::chrono::steady_clock::time_point at;
  };
  // The next datagram, waiting at most timeout.
  std::optional<Message> Receive(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    // A timeout (0) and an error (-1) both give an empty result, so callers loop against a
    // deadline of their own.
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
    char buf[4096];
    const ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
    if (n < 0) return std::nullopt;
    return Message{std::string(buf, static_cast<size_t>(n)), std::chrono::steady_clock::now()};
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool ok_ = false;
};

// SetUp brings up the peers and the gateway only. Each test calls StartOstrel itself, because the
// environment differs between tests and the notification socket has to come first.
class OstrelOps : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(stack_.StartPeers());
    ASSERT_TRUE(stack_.StartGateway());
  }

  // Entries of env have the form NAME=value. The wait for the monitoring port keeps a later Get
  // from racing the start of the service.
  void StartOstrel(const std::vector<std::string>& env = {}) {
    const json monitor = {{"Address", "127.0.0.1:" + std::to_string(monitor_port_)}};
    ASSERT_TRUE(stack_.StartOstrel({.config = {{"Monitor", monitor}}, .env = env}));
    ASSERT_TRUE(ostrel::testing::WaitForPort(monitor_port_, 10s)) << Log();
  }

  std::string Log() const { return stack_.Log(); }

  // A new client for each request, so no connection is carried over from one answer to the next.
  // The result is empty when nothing answered, and callers check that before they read it.
  httplib::Result Get(const std::string& path) const {
    httplib::Client client("127.0.0.1", monitor_port_);
    client.set_connection_timeout(2s);
    return client.Get(path);
  }

  // The variables decide the outcome: with "#project" the job completes, without it the job fails.
  // Every task names the same broker and no client id.
  int64_t Enqueue(const std::string& variables, int32_t retries) {
    const json task = {{"url", stack_.broker().url()}, {"topic", "ops/run"}, {"template", "x"}};
    return stack_.EnqueueTask(task, variables, retries);
  }

  ServiceStack stack_{OSTREL_BINARY};
  int monitor_port_ = ostrel::testing::FreePort();
};

TEST_F(OstrelOps, CountersMatchAKnownRun) {
  constexpr int kCompleted = 5;
  constexpr int kFailed = 3;
  StartOstrel();
  for (int i = 0; i < kCompleted; ++i) Enqueue(R"({"#project":"demo"})", 3);
  // No project: the frame fails the job before publishing; one retry, so no re-delivery.
  for (int i = 0; i < kFailed; ++i) Enqueue(R"({"line":"A"})", 1);
  ASSERT_TRUE(WaitUntil(
      [&] {
        return stack_.gateway().Completed().size() == kCompleted &&
               stack_.gateway().Failed().size() == kFailed;
      },
      20s))
      << Log();

  // The gateway has the answers a moment before the worker counts them.
  ostrel::testing::Exposition e;
  // The lambda stores each scrape in e, so the checks below all read the one scrape that met the
  // condition.
  ASSERT_TRUE(WaitUntil(
      [&] {
        auto res = Get("/metrics");
        if (!res || res->status != 200) return false;
        e = ParseExposition(res->body);
        return e.Value("ostrel_jobs_completed_total") == kCompleted &&
               e.Value("ostrel_jobs_failed_total") == kFailed;
      },
      10s))
      << Log();
  for (const auto& p : e.problems) ADD_FAILURE() << p;
  // Completed and failed jobs both count here and in the duration histogram: 5 + 3 = 8.
  EXPECT_EQ(e.Value("ostrel_jobs_activated_total"), kCompleted + kFailed);
  EXPECT_EQ(e.Value("ostrel_job_duration_seconds_count"), kCompleted + kFailed);
  EXPECT_EQ(e.Value("ostrel_mqtt_publish_total", {{"qos", "0"}, {"result", "ok"}}), kCompleted);
  // The three failed jobs never reached a publish, so this is 0 and not 3. Value gives an
  // optional, so the comparison also demands that the series is present.
  EXPECT_EQ(e.Value("ostrel_mqtt_publish_total", {{"qos", "0"}, {"result", "error"}}), 0);
  EXPECT_EQ(e.Value("ostrel_mqtt_publish_duration_seconds_count"), kCompleted);
  // Five publishes over one connection: the jobs share it instead of connecting once each.
  EXPECT_EQ(e.Value("ostrel_mqtt_connects_total", {{"result", "ok"}}), 1);
  EXPECT_EQ(e.Value("ostrel_mqtt_connections"), 1);
  EXPECT_EQ(e.Value("ostrel_gateway_requests_total", {{"method", "CompleteJob"}, {"code", "OK"}}),
            kCompleted);
  EXPECT_EQ(e.Value("ostrel_gateway_requests_total", {{"method", "FailJob"}, {"code", "OK"}}),
            kFailed);
  // Only a lower bound, as the number of polls depends on timing.
  EXPECT_GE(e.Value("ostrel_gateway_requests_total", {{"method", "ActivateJobs"}, {"code", "OK"}})
                .value_or(0),
            1);
  EXPECT_EQ(e.Value("ostrel_build_info", {{"version", "v3.0.5"}}), 1);
}

TEST_F(OstrelOps, ReadinessFollowsTheGatewayDownAndUp) {
  StartOstrel();
  // With nothing to hand out the gateway holds a poll for its whole long-poll time (10 s); a job
  // waiting makes it answer at once.
  Enqueue(R"({"#project":"demo"})", 3);
  // Turns a missing answer into text, so that polling simply compares unequal and a failure
  // message can show it.
  auto answer = [&](const std::string& path) {
    auto res = Get(path);
    return res ? std::to_string(res->status) + " " + res->body : std::string("no answer");
  };
  ASSERT_TRUE(WaitUntil([&] { return answer("/health/ready") == "200 ready\n"; }, 10s))
      << answer("/health/ready") << Log();
  EXPECT_EQ(answer("/health/live"), "200 live\n");

  // Only readiness may change with the gateway. Liveness has to stay at 200 while the gateway is
  // away.
  stack_.gateway().Stop();
  ASSERT_TRUE(
      WaitUntil([&] { return answer("/health/ready") == "503 gateway unreachable\n"; }, 15s))
      << answer("/health/ready");
  EXPECT_EQ(answer("/health/live"), "200 live\n");  // the loop goes on, backing off

  // The service is not restarted in between, so it has to find the gateway again by itself.
  ASSERT_TRUE(stack_.StartGateway());
  Enqueue(R"({"#project":"demo"})", 3);
  EXPECT_TRUE(WaitUntil([&] { return answer("/health/ready") == "200 ready\n"; }, 20s))
      << answer("/health/ready");
}

TEST_F(OstrelOps, TellsSystemdReadyOnceWatchdogEveryHalfIntervalAndStoppingOnSigterm) {
  // Bound before the service starts, or the READY datagram would have nowhere to go.
  NotifySocket notify(stack_.dir() + "/notify");
  ASSERT_TRUE(notify.ok());
  constexpr auto kWatchdog = 2s;
  StartOstrel({"NOTIFY_SOCKET=" + stack_.dir() + "/notify",
               "WATCHDOG_USEC=" + std::to_string(std::chrono::microseconds(kWatchdog).count())});

  std::vector<NotifySocket::Message> messages;
  // Counts datagrams that hold the text, so one datagram adds at most 1.
  auto count = [&](const std::string& what) {
    int n = 0;
    for (const auto& m : messages) n += m.text.find(what) != std::string::npos;
    return n;
  };
  // One deadline for both loops below. Five beats about a second apart need some 5 s of the 20.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (count("WATCHDOG=1") < 5 && std::chrono::steady_clock::now() < deadline) {
    if (auto m = notify.Receive(1s)) messages.push_back(*m);
  }
  // Exactly 5 holds because the loop adds one datagram at a time and ends with the fifth beat.
  ASSERT_EQ(count("WATCHDOG=1"), 5) << Log();

  stack_.process().Signal(SIGTERM);
  while (count("STOPPING=1") == 0 && std::chrono::steady_clock::now() < deadline) {
    if (auto m = notify.Receive(1s)) messages.push_back(*m);
  }
  const int status = stack_.process().Wait(10s);
  ASSERT_TRUE(WIFEXITED(status)) << Log();
  EXPECT_EQ(WEXITSTATUS(status), 0);
  while (auto m = notify.Receive(100ms)) messages.push_back(*m);

  EXPECT_EQ(count("READY=1"), 1);
  EXPECT_EQ(count("STOPPING=1"), 1);
  EXPECT_TRUE(messages.front().text.starts_with("READY=1\nSTATUS=")) << messages.front().text;
  // Half the interval apart, and never as far apart as the interval itself.
  std::optional<std::chrono::steady_clock::time_point> last;
  // Only datagrams that are exactly WATCHDOG=1 are timed. With a 2 s interval each gap must be at
  // least 900 ms and under 2 s: beats read at 1.0 s and 2.0 s pass, beats at 1.0 s and 3.0 s do
  // not.
  for (const auto& m : messages) {
    if (m.text != "WATCHDOG=1") continue;
    if (last) {
      const auto gap = m.at - *last;
      EXPECT_GE(gap, kWatchdog / 2 - 100ms);
      EXPECT_LT(gap, kWatchdog);
    }
    last = m.at;
  }
}

}  // namespace
