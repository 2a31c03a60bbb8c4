#include "service/init/monitor/monitor.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <string>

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

}  // namespace
}  // namespace ostrel::init::monitor
