// Start, handleJob and the worker clean-up, end to end: jobs from the development gateway over
// real gRPC, publications on a real mosquitto broker.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/app/bll/mqtt_client.h"
#include "service/init/cron/cron.h"
#include "service/init/zeebe/zeebe.h"
#include "service/util/clock/clock.h"
#include "service/util/json/json.h"
#include "test/internal/app/bll/test_subscriber.h"
#include "test/support/mosquitto_broker.h"
#include "test/support/mqtt_proxy.h"
#include "test/support/process.h"
#include "tools/devgateway/devgateway.h"

namespace ostrel::app::bll {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::HasSubstr;

// The custom headers of a job whose task configuration is task (a JSON object).
std::string Headers(const util::json::Value& task) {
  util::json::Value headers = util::json::Value::object();
  headers["config"] = task.dump();
  return headers.dump();
}

class MqttWorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(broker_.Start());
    auto port = gateway_.Start();
    ASSERT_TRUE(port.ok()) << port.error().Text();
    auto zbc = init::zeebe::NewClient(init::zeebe::ClientOptions{
        .GatewayAddress = "127.0.0.1:" + std::to_string(*port), .UsePlaintextConnection = true});
    ASSERT_TRUE(zbc.ok()) << zbc.error().Text();
    client_ = std::make_unique<MqttClient>(cron_, *zbc, nullptr, nullptr, "mqtt-publish", clock_);
  }

  util::json::Value Task(const std::string& topic, const std::string& tmpl, int qos = 0) {
    util::json::Value task = util::json::Value::object();
    task["url"] = broker_.url();
    task["topic"] = topic;
    task["template"] = tmpl;
    task["qos"] = qos;
    return task;
  }

  testing::MosquittoBroker broker_;
  devgateway::DevGateway gateway_;
  util::clock::ManualClock clock_{util::clock::TimePoint(seconds(1'800'000'000))};
  std::shared_ptr<init::cron::Cron> cron_ = std::make_shared<init::cron::Cron>(clock_);
  std::unique_ptr<MqttClient> client_;
};

TEST_F(MqttWorkerTest, JobsArePublishedCompletedOrFailed) {
  testing::TestSubscriber sub(broker_.port(), "worker/#");
  ASSERT_TRUE(sub.ok());
  auto cleanup = client_->Start({});
  const int64_t ok_key = gateway_.EnqueueJob("mqtt-publish", Headers(Task("worker/a", "hello")),
                                             R"({"#project":"p1","n":1})");
  util::json::Value down = Task("worker/b", "x");
  down["url"] = "tcp://127.0.0.1:" + std::to_string(testing::FreePort());
  const int64_t bad_key =
      gateway_.EnqueueJob("mqtt-publish", Headers(down), R"({"#project":"p1"})", 3);

  ASSERT_TRUE(testing::WaitUntil(
      [&] { return gateway_.Completed().size() == 1 && !gateway_.Failed().empty(); }, seconds(10)));
  const auto completed = gateway_.Completed()[0];
  EXPECT_EQ(completed.Key, ok_key);
  EXPECT_EQ(completed.Variables, "{}") << "a publication has no output";
  EXPECT_EQ(util::json::Value::parse(gateway_.Variables(devgateway::ProcessInstanceOf(ok_key))),
            util::json::Value::parse(R"({"#project":"p1","n":1})"));
  const auto failed = gateway_.Failed()[0];
  EXPECT_EQ(failed.Key, bad_key);
  EXPECT_EQ(failed.Retries, 2);
  // The frame puts its own prefix before the callback's error.
  EXPECT_THAT(failed.ErrorMessage,
              HasSubstr("初始化消息队列客户端: connect " + down["url"].get<std::string>() + ": "));
  ASSERT_TRUE(sub.WaitFor(1));
  EXPECT_EQ(sub.Messages()[0].payload, "hello");
  cleanup();
}

TEST_F(MqttWorkerTest, MqttFiveMessagesCarryTheJobsIdentity) {
  testing::TestSubscriber sub(broker_.port(), "worker/#", 5);
  ASSERT_TRUE(sub.ok());
  auto cleanup = client_->Start({});
  util::json::Value task = Task("worker/id", "x", 1);
  task["protocolVersion"] = 5;
  const int64_t key = gateway_.EnqueueJob("mqtt-publish", Headers(task), R"({"#project":"p1"})", 3,
                                          "order-process", "Notify_1");
  ASSERT_TRUE(sub.WaitFor(1));
  const std::vector<std::pair<std::string, std::string>> want = {
      {"jobKey", std::to_string(key)},
      {"processInstanceKey", std::to_string(devgateway::ProcessInstanceOf(key))},
      {"bpmnProcessId", "order-process"},
      {"elementId", "Notify_1"}};
  EXPECT_EQ(sub.Messages()[0].userProperties, want);
  ASSERT_TRUE(testing::WaitUntil([&] { return gateway_.Completed().size() == 1; }, seconds(10)));
  cleanup();
}

TEST_F(MqttWorkerTest, CompletionKeepsWhatOthersWroteToTheProcessMeanwhile) {
  auto cleanup = client_->Start({});
  gateway_.EnqueueJob("mqtt-publish", Headers(Task("worker/warm", "up")), R"({"#project":"p1"})");
  ASSERT_TRUE(testing::WaitUntil([&] { return gateway_.Completed().size() == 1; }, seconds(10)));

  // The frozen broker holds the QoS 1 job inside its publish, after its activation.
  broker_.Pause();
  const int64_t key = gateway_.EnqueueJob("mqtt-publish", Headers(Task("worker/slow", "${n}", 1)),
                                          R"({"#project":"p1","n":1})", 3, "process", "Task_1");
  ASSERT_TRUE(testing::WaitUntil([&] { return gateway_.ActivatedCount() == 2; }, seconds(10)));
  // A parallel branch of the process writes meanwhile.
  const int64_t instance = devgateway::ProcessInstanceOf(key);
  ASSERT_FALSE(gateway_.SetVariables(instance, R"({"n":2,"other":true})"));
  broker_.Resume();
  ASSERT_TRUE(testing::WaitUntil([&] { return gateway_.Completed().size() == 2; }, seconds(10)));
  EXPECT_TRUE(gateway_.Failed().empty()) << gateway_.Failed()[0].ErrorMessage;
  EXPECT_EQ(util::json::Value::parse(gateway_.Variables(instance)),
            util::json::Value::parse(R"({"#project":"p1","n":2,"other":true})"));
  cleanup();
}

TEST_F(MqttWorkerTest, ShutdownWaitsForRunningJobsBeforeDisconnectingThePool) {
  auto cleanup = client_->Start({});
  gateway_.EnqueueJob("mqtt-publish", Headers(Task("worker/warm", "up")), R"({"#project":"p1"})");
  ASSERT_TRUE(testing::WaitUntil([&] { return gateway_.Completed().size() == 1; }, seconds(10)));
  auto conn = client_->pool().Pooled(MakePoolKey(broker_.url(), "", ""));
  ASSERT_NE(conn, nullptr);

  // A QoS 1 job waits for an acknowledgement that the frozen broker holds back.
  broker_.Pause();
  gateway_.EnqueueJob("mqtt-publish", Headers(Task("worker/late", "in flight", 1)),
                      R"({"#project":"p1"})");
  ASSERT_TRUE(testing::WaitUntil([&] { return gateway_.ActivatedCount() == 2; }, seconds(10)));
  std::atomic<bool> stopped{false};
  std::thread stop([&] {
    cleanup();
    stopped = true;
  });
  // Shutdown must not cut the job short: it is still waiting while the broker is frozen.
  EXPECT_FALSE(testing::WaitUntil([&] { return stopped.load(); }, milliseconds(300)));
  broker_.Resume();
  stop.join();

  EXPECT_EQ(gateway_.Completed().size(), 2u);
  EXPECT_TRUE(gateway_.Failed().empty()) << gateway_.Failed()[0].ErrorMessage;
  EXPECT_FALSE(conn->IsOpen()) << "the pool is disconnected at the end";
  EXPECT_EQ(client_->pool().Pooled(MakePoolKey(broker_.url(), "", "")), conn) << "entries stay";
}

TEST_F(MqttWorkerTest, StopGivesUnacknowledgedJobsAtMostTheLargestTimeoutAndFailsThem) {
  testing::MqttProxy proxy(broker_.port());
  ASSERT_TRUE(proxy.Start());
  proxy.SwallowPubacks(true);
  auto cleanup = client_->Start({});
  // Twice as many jobs as handlers: the second half is still queued when the stop begins.
  constexpr int kJobs = 8;
  for (int i = 0; i < kJobs; ++i) {
    util::json::Value task = Task("worker/unacked", "x", 1);
    task["url"] = proxy.url();
    task["timeout"] = 3;
    gateway_.EnqueueJob("mqtt-publish", Headers(task), R"({"#project":"p1"})");
  }
  ASSERT_TRUE(testing::WaitUntil([&] { return gateway_.ActivatedCount() == kJobs; }, seconds(10)));
  ASSERT_TRUE(testing::WaitUntil([&] { return proxy.swallowed() >= 4; }, seconds(10)));
  std::atomic<bool> stopped{false};
  const auto stopping = std::chrono::steady_clock::now();
  std::thread stop([&] {
    cleanup();
    stopped = true;
  });
  const bool bounded = testing::WaitUntil([&] { return stopped.load(); }, seconds(10));
  const auto took = std::chrono::steady_clock::now() - stopping;
  if (!bounded) {  // lets the stop end, so that the test can report
    proxy.SwallowPubacks(false);
    while (!stopped) {
      proxy.ResetClients();
      testing::WaitUntil([&] { return stopped.load(); }, milliseconds(200));
    }
  }
  stop.join();
  ASSERT_TRUE(bounded) << "the stop still waits for acknowledgements";
  EXPECT_LT(took, milliseconds(3000 + 1500));
  EXPECT_TRUE(gateway_.Completed().empty()) << "an unacknowledged job is never completed";
  const auto failed = gateway_.Failed();
  ASSERT_EQ(failed.size(), static_cast<size_t>(kJobs));
  for (const auto& f : failed) EXPECT_THAT(f.ErrorMessage, HasSubstr("发送数据请求错误: "));
}

TEST_F(MqttWorkerTest, ADeadBrokerHoldsUpOtherBrokersJobsAtMostOneRoundOfItsTimeout) {
  testing::MosquittoBroker dead;
  ASSERT_TRUE(dead.Start());
  dead.Pause();  // takes TCP connections, never answers CONNECT
  auto cleanup = client_->Start({});
  constexpr int kDeadJobs = 8;
  for (int i = 0; i < kDeadJobs; ++i) {
    util::json::Value task = Task("dead/t", "x");
    task["url"] = dead.url();
    task["timeout"] = 2;
    // One attempt each: a retried job would fail again, and the count below pass 8 between looks.
    gateway_.EnqueueJob("mqtt-publish", Headers(task), R"({"#project":"p1"})", 1);
  }
  const auto created = std::chrono::steady_clock::now();
  const int64_t healthy =
      gateway_.EnqueueJob("mqtt-publish", Headers(Task("healthy/t", "y")), R"({"#project":"p1"})");
  ASSERT_TRUE(testing::WaitUntil(
      [&] {
        for (const auto& c : gateway_.Completed()) {
          if (c.Key == healthy) return true;
        }
        return false;
      },
      seconds(30)));
  const auto took = std::chrono::steady_clock::now() - created;
  // Four handlers: the dead broker's jobs hold them for one shared attempt of 2 s per round.
  EXPECT_LT(took, seconds(2 * 3)) << "the dead broker's jobs connected one after the other";
  ASSERT_TRUE(testing::WaitUntil(
      [&] { return gateway_.Failed().size() == static_cast<size_t>(kDeadJobs); }, seconds(30)));
  cleanup();
  dead.Resume();
}

}  // namespace
}  // namespace ostrel::app::bll
