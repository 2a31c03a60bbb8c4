// End-to-end tests of the built ostrel binary: jobs from the development gateway (in process,
// real gRPC on loopback), publications on a real mosquitto read back by a subscriber, a real
// redis-server holding a sample token. Each test runs its own peers, gateway and service process.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "test/internal/app/bll/test_subscriber.h"
#include "test/support/mosquitto_broker.h"
#include "test/support/process.h"
#include "test/support/service_stack.h"

namespace ostrel::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

const std::string kVariables = R"({"#project":"demo","line":"A","temperature":21.5,"n":5})";

class OstrelE2E : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(stack_.StartPeers()); }

  void StartGateway() { ASSERT_TRUE(stack_.StartGateway()); }
  void StartOstrel() { ASSERT_TRUE(stack_.StartOstrel()); }
  int StopOstrel() { return stack_.StopOstrel(); }
  std::string Log() const { return stack_.Log(); }

  int64_t Enqueue(const json& task, const std::string& variables = kVariables) {
    return stack_.EnqueueTask(task, variables);
  }

  json Task(const std::string& topic, const json& tmpl, int qos = 0) const {
    return json{{"url", stack_.broker().url()}, {"topic", topic}, {"template", tmpl}, {"qos", qos}};
  }

  std::vector<devgateway::FailedJob> FailuresOf(int64_t key) const {
    return stack_.FailuresOf(key);
  }
  bool IsCompleted(int64_t key) const { return stack_.IsCompleted(key); }

  ServiceStack stack_{OSTREL_BINARY};
};

TEST_F(OstrelE2E, EachTemplateKindPublishesItsExactBytes) {
  const struct {
    std::string name;
    json tmpl;
    int qos;
    std::string payload;
  } cases[] = {
      {"plain", "hello", 0, "hello"},
      {"number", 42, 0, "42"},
      {"object", json{{"t", 21.5}}, 0, "map[t:21.5]"},
      {"variable", "line ${line} at ${temperature}", 0, "line A at 21.5"},
      {"script", "<js>${n} + 1</js>", 0, "6"},
      {"qos1", "acknowledged", 1, "acknowledged"},
  };
  TestSubscriber sub(stack_.broker().port(), "e2e/kinds/#");
  ASSERT_TRUE(sub.ok());
  StartGateway();
  StartOstrel();
  for (const auto& c : cases) Enqueue(Task("e2e/kinds/" + c.name, c.tmpl, c.qos));

  ASSERT_TRUE(sub.WaitFor(std::size(cases), 20s)) << Log();
  ASSERT_TRUE(
      WaitUntil([&] { return stack_.gateway().Completed().size() == std::size(cases); }, 10s))
      << Log();
  EXPECT_TRUE(stack_.gateway().Failed().empty()) << stack_.gateway().Failed()[0].ErrorMessage;
  std::map<std::string, TestSubscriber::Message> by_topic;
  for (const auto& m : sub.Messages()) by_topic[m.topic] = m;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(by_topic.count("e2e/kinds/" + c.name), 1u);
    const auto& m = by_topic["e2e/kinds/" + c.name];
    EXPECT_EQ(m.payload, c.payload);
    EXPECT_EQ(m.qos, c.qos);  // the subscriber takes QoS 2: it gets what was published
  }
  EXPECT_EQ(sub.Messages().size(), std::size(cases)) << "one publication per job";
  EXPECT_EQ(StopOstrel(), 0);
}

TEST_F(OstrelE2E, AJobWithoutProjectFailsWithRetriesMinusOne) {
  StartGateway();
  StartOstrel();
  const int64_t key = stack_.EnqueueTask(Task("e2e/noproject", "x"), R"({"line":"A"})", 3);
  ASSERT_TRUE(WaitUntil([&] { return !FailuresOf(key).empty(); }, 10s)) << Log();
  const auto first = FailuresOf(key)[0];
  EXPECT_EQ(first.ErrorMessage, "未找到项目ID");
  EXPECT_EQ(first.Retries, 2);
  EXPECT_FALSE(IsCompleted(key));
  EXPECT_EQ(StopOstrel(), 0);
}

TEST_F(OstrelE2E, ABrokerThatIsDownFailsTheJobAndOnceUpTheNextJobCompletes) {
  MosquittoBroker late;
  const int port = FreePort();
  const std::string url = "tcp://127.0.0.1:" + std::to_string(port);
  StartGateway();
  StartOstrel();
  const int64_t down = stack_.EnqueueTask(
      json{{"url", url}, {"topic", "e2e/late"}, {"template", "first"}}, kVariables, 1);
  ASSERT_TRUE(WaitUntil([&] { return !FailuresOf(down).empty(); }, 20s)) << Log();
  // The job frame puts its own prefix before the publish callback's error.
  EXPECT_THAT(FailuresOf(down)[0].ErrorMessage, StartsWith("处理结果错误,初始化消息队列客户端: "));
  EXPECT_EQ(FailuresOf(down)[0].Retries, 0);

  ASSERT_TRUE(late.Start(port));
  TestSubscriber sub(port, "e2e/late");
  ASSERT_TRUE(sub.ok());
  const int64_t next = stack_.EnqueueTask(
      json{{"url", url}, {"topic", "e2e/late"}, {"template", "second"}}, kVariables);
  ASSERT_TRUE(WaitUntil([&] { return IsCompleted(next); }, 20s)) << Log();
  EXPECT_TRUE(FailuresOf(next).empty());
  ASSERT_TRUE(sub.WaitFor(1));
  EXPECT_EQ(sub.Messages()[0].payload, "second");
  EXPECT_EQ(StopOstrel(), 0);
}

// A stop under load drains: every job the service took is completed (or failed) at the gateway
// before the process ends, so none is left to time out there.
TEST_F(OstrelE2E, SigtermUnderLoadEndsEveryActivatedJobAndExitsZero) {
  constexpr int kJobs = 300;
  TestSubscriber sub(stack_.broker().port(), "e2e/load/#");
  ASSERT_TRUE(sub.ok());
  StartGateway();
  std::set<int64_t> keys;
  for (int i = 0; i < kJobs; ++i) {
    // A script template keeps each job busy for a while, so the stop lands amid the load.
    keys.insert(Enqueue(Task("e2e/load/" + std::to_string(i), "<js>${n} + 1</js>", 1)));
  }
  StartOstrel();
  ASSERT_TRUE(WaitUntil([&] { return stack_.gateway().Completed().size() >= 20; }, 20s)) << Log();
  EXPECT_EQ(StopOstrel(), 0) << Log();

  const auto completed = stack_.gateway().Completed();
  const auto failed = stack_.gateway().Failed();
  std::set<int64_t> ended;
  for (const auto& c : completed) {
    EXPECT_TRUE(keys.count(c.Key)) << c.Key;
    EXPECT_TRUE(ended.insert(c.Key).second) << "completed twice: " << c.Key;
  }
  for (const auto& f : failed) ended.insert(f.Key);
  EXPECT_TRUE(failed.empty()) << failed[0].ErrorMessage;
  // Nothing was handed out twice, and every job handed out has ended.
  EXPECT_EQ(stack_.gateway().ActivatedCount(), static_cast<int64_t>(ended.size()));
  EXPECT_EQ(stack_.gateway().OpenCount(), kJobs - static_cast<int64_t>(completed.size()));
  EXPECT_LT(completed.size(), static_cast<size_t>(kJobs)) << "the stop came after the load";
  // Completed QoS 1 jobs were acknowledged by the broker, so their messages arrive.
  EXPECT_TRUE(sub.WaitFor(completed.size()));
  EXPECT_THAT(Log(), HasSubstr("服务退出"));
}

// CPU time a process has used, in seconds (0 when it cannot be read).
double ProcessCpuSeconds(pid_t pid) {
  std::istringstream stat(ReadFile("/proc/" + std::to_string(pid) + "/stat"));
  std::string field;
  // The command name (field 2) has no blank in it here; utime and stime are fields 14 and 15.
  double ticks = 0;
  for (int i = 1; i <= 15 && stat >> field; ++i) {
    if (i >= 14) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A stop does not wait out the bound of a script stuck inside a built-in: the script gets a short
// grace, its job fails with the reason, and the process ends.
TEST_F(OstrelE2E, SigtermEndsAScriptRunningInsideABuiltIn) {
  StartGateway();
  StartOstrel();
  const int64_t key = Enqueue(
      Task("e2e/runaway",
           "<js>${n} + (function () { while (true) new Array(1000000).join('x') })()</js>"));
  ASSERT_TRUE(WaitUntil([&] { return stack_.gateway().ActivatedCount() >= 1; }, 20s)) << Log();
  // The script is well under way: the service has been busy for a while since.
  const double cpu = ProcessCpuSeconds(stack_.process().pid());
  ASSERT_TRUE(
      WaitUntil([&] { return ProcessCpuSeconds(stack_.process().pid()) > cpu + 0.5; }, 20s));

  const auto stop = std::chrono::steady_clock::now();
  EXPECT_EQ(StopOstrel(), 0) << Log();
  // The script's own bound is 10 s; the stop leaves it 1 s, and the service lingers 1 s at exit.
  EXPECT_LT(std::chrono::steady_clock::now() - stop, 8s);
  const auto failures = FailuresOf(key);
  ASSERT_EQ(failures.size(), 1u) << Log();
  EXPECT_THAT(failures[0].ErrorMessage,
              HasSubstr("脚本函数执行错误,RangeError: execution stopped: the service is stopping"));
}

TEST_F(OstrelE2E, AGatewayThatComesUpLaterGetsItsJobsDone) {
  TestSubscriber sub(stack_.broker().port(), "e2e/gateway");
  ASSERT_TRUE(sub.ok());
  StartOstrel();
  // The worker has tried the gateway and failed before it comes up.
  ASSERT_TRUE(WaitUntil([&] { return Log().find("activate jobs") != std::string::npos; }, 20s))
      << Log();
  const int64_t key = Enqueue(Task("e2e/gateway", "after the gateway came up"));
  StartGateway();
  ASSERT_TRUE(WaitUntil([&] { return IsCompleted(key); }, 30s)) << Log();
  ASSERT_TRUE(sub.WaitFor(1));
  EXPECT_EQ(sub.Messages()[0].payload, "after the gateway came up");
  EXPECT_EQ(StopOstrel(), 0);
}

// Hostile jobs fail with a reason and the service keeps going: variables nested far deeper than
// the bound, a configuration whose text breaks off inside a password, integers past 2^53.
TEST_F(OstrelE2E, DeepNestingBrokenConfigsAndBigIntegersEndCleanly) {
  TestSubscriber sub(stack_.broker().port(), "e2e/exact/#");
  ASSERT_TRUE(sub.ok());
  StartGateway();
  StartOstrel();
  const std::string deep = std::string(50000, '[') + std::string(50000, ']');
  const int64_t nested =
      stack_.EnqueueTask(Task("e2e/deep", "x"), R"({"#project":"demo","v":)" + deep + "}", 1);
  const std::string broken = R"({"url":")" + stack_.broker().url() + R"(","password":"LEAKME-1)";
  const int64_t cut = stack_.gateway().EnqueueJob(ServiceStack::kJobType,
                                                  json{{"config", broken}}.dump(), kVariables, 1);
  const std::string big = R"({"#project":"demo","id":9007199254740993})";
  const int64_t whole = Enqueue(Task("e2e/exact/whole", "${id}"), big);
  const int64_t text = Enqueue(Task("e2e/exact/text", "id=${id}"), big);

  ASSERT_TRUE(
      WaitUntil([&] { return !FailuresOf(nested).empty() && !FailuresOf(cut).empty(); }, 20s))
      << Log();
  EXPECT_EQ(FailuresOf(nested)[0].ErrorMessage,
            "获取变量错误,json: value nested deeper than 1000 levels");
  EXPECT_THAT(FailuresOf(cut)[0].ErrorMessage,
              StartsWith("转换配置信息错误,json: parse error at line 1, column "));
  EXPECT_THAT(FailuresOf(cut)[0].ErrorMessage, ::testing::Not(HasSubstr("LEAKME")));

  ASSERT_TRUE(WaitUntil([&] { return IsCompleted(whole) && IsCompleted(text); }, 20s)) << Log();
  ASSERT_TRUE(sub.WaitFor(2));
  std::map<std::string, std::string> payloads;
  for (const auto& m : sub.Messages()) payloads[m.topic] = m.payload;
  EXPECT_EQ(payloads["e2e/exact/whole"], "9.007199254740993e+15");
  EXPECT_EQ(payloads["e2e/exact/text"], "id=9007199254740993");

  EXPECT_TRUE(stack_.process().Running());
  EXPECT_EQ(StopOstrel(), 0);
  EXPECT_THAT(Log(), ::testing::Not(HasSubstr("LEAKME")));
}

}  // namespace
}  // namespace ostrel::testing
