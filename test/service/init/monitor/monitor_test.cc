#include "service/init/monitor/monitor.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include "test/support/process.h"
#include "test/support/tcp_flood.h"

namespace ostrel::init::monitor {
namespace {

class MonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = Monitor::Start({"127.0.0.1:0", [] { return std::string("up 1\n"); }, &health_});
    ASSERT_TRUE(started.ok()) << started.error().Text();
    monitor_ = std::move(*started);
  }

  httplib::Result Get(const std::string& path) {
    httplib::Client client("127.0.0.1", monitor_->port());
    return client.Get(path);
  }

  util::clock::ManualClock clock_{util::clock::TimePoint(std::chrono::hours(1000))};
  metrics::Health health_{clock_};
  std::unique_ptr<Monitor> monitor_;
};

TEST_F(MonitorTest, AnswersEachPath) {
  health_.PollAnswered(14);
  const struct {
    std::string path;
    int status;
    std::string body;
    std::string type;
  } cases[] = {
      {"/metrics", 200, "up 1\n", "text/plain; version=0.0.4; charset=utf-8"},
      {"/health/live", 200, "live\n", "text/plain; charset=utf-8"},
      {"/health/ready", 503, "gateway unreachable\n", "text/plain; charset=utf-8"},
      {"/", 404, "not found\n", "text/plain; charset=utf-8"},
      {"/metrics/x", 404, "not found\n", "text/plain; charset=utf-8"},
      {"/health", 404, "not found\n", "text/plain; charset=utf-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto res = Get(c.path);
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->body, c.body);
    EXPECT_EQ(res->get_header_value("Content-Type"), c.type);
  }
  health_.PollAnswered(0);
  auto ready = Get("/health/ready");
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->status, 200);
}

TEST_F(MonitorTest, StopClosesTheListenerAndABusyOrBadAddressIsAnError) {
  const int port = monitor_->port();
  auto busy =
      Monitor::Start({"127.0.0.1:" + std::to_string(port), [] { return std::string(); }, &health_});
  ASSERT_FALSE(busy.ok());
  EXPECT_NE(busy.error().Text().find("monitor listen on 127.0.0.1:"), std::string::npos)
      << busy.error().Text();

  monitor_->Stop();
  monitor_->Stop();  // idempotent
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(std::chrono::seconds(1));
  EXPECT_FALSE(client.Get("/metrics"));

  for (const std::string bad : {"9464", "127.0.0.1:", "127.0.0.1:70000", "a:b:1", "h:x"}) {
    auto r = Monitor::Start({bad, [] { return std::string(); }, &health_});
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().Text(), "invalid monitor address \"" + bad + "\": want host:port");
  }
}

// Idle connections and slow ones that never finish a request do not hold up the health paths,
// and the server does not keep them.
TEST_F(MonitorTest, IdleAndSlowConnectionsNeitherStarveTheHealthPathsNorStay) {
  testing::TcpFlood flood(monitor_->port(), 200, 20);
  ASSERT_EQ(flood.connected(), 220);
  for (int probe = 0; probe < 5; ++probe) {
    SCOPED_TRACE(probe);
    // As a probe asks: a fresh connection each time, given up after a second.
    httplib::Client client("127.0.0.1", monitor_->port());
    client.set_connection_timeout(std::chrono::seconds(1));
    client.set_read_timeout(std::chrono::seconds(1));
    const auto started = std::chrono::steady_clock::now();
    auto res = client.Get("/health/live");
    ASSERT_TRUE(res) << httplib::to_string(res.error()) << " after "
                     << std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - started)
                            .count()
                     << " ms";
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "live\n");
  }
  EXPECT_TRUE(
      testing::WaitUntil([&] { return flood.ClosedByServer() == 220; }, std::chrono::seconds(15)))
      << flood.ClosedByServer() << " of 220 closed";
}

// Past the cap on connections, each new one closes the connection that has waited longest without
// a byte of a request. Probes answer beside 1,000 idle connections, and 50 slow ones, older than
// every idle one but each sending a request, keep their places. The requests' deadline is far
// off, so only the making of room can let a probe in.
TEST_F(MonitorTest, PastItsConnectionCapTheLongestIdleConnectionsMakeRoomForProbes) {
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  files.rlim_cur = files.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
  if (files.rlim_cur != RLIM_INFINITY && files.rlim_cur < 4096) {
    GTEST_SKIP() << "both ends of 1,050 connections need more open files than " << files.rlim_cur;
  }
  auto started = Monitor::Start(
      {"127.0.0.1:0", [] { return std::string("up 1\n"); }, &health_, std::chrono::minutes(10)});
  ASSERT_TRUE(started.ok()) << started.error().Text();
  const int port = (*started)->port();

  testing::TcpFlood slow(port, 0, 50);
  testing::TcpFlood idle(port, 1000, 0);
  ASSERT_EQ(slow.connected() + idle.connected(), 1050);
  std::chrono::milliseconds slowest{0};
  for (int probe = 0; probe < 20; ++probe) {
    const std::string path = probe % 2 == 0 ? "/health/live" : "/health/ready";
    SCOPED_TRACE(path + " probe " + std::to_string(probe));
    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(std::chrono::seconds(2));
    client.set_read_timeout(std::chrono::seconds(2));
    const auto asked = std::chrono::steady_clock::now();
    auto res = client.Get(path);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - asked);
    slowest = std::max(slowest, took);
    ASSERT_TRUE(res) << httplib::to_string(res.error()) << " after " << took.count() << " ms";
    EXPECT_TRUE(res->status == 200 || res->status == 503) << res->status;
  }
  std::printf("slowest of 20 probes beside 1,000 idle and 50 slow connections: %lld ms\n",
              static_cast<long long>(slowest.count()));
  // However many places there are (at most 512), the idle connections beyond them were closed.
  EXPECT_TRUE(testing::WaitUntil([&] { return idle.ClosedByServer() >= 1000 - (512 - 50); },
                                 std::chrono::seconds(10)))
      << idle.ClosedByServer() << " idle ones closed";
  EXPECT_EQ(slow.ClosedByServer(), 0);
}

}  // namespace
}  // namespace ostrel::init::monitor
