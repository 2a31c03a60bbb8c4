// Tasks whose broker credentials are {{secrets.NAME}} references, run through the job handler
// against a real mosquitto that requires a password, and a platform lookup through an API host that
// carries a password: what is published, what the engine is told and what is logged.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/app/bll/mqtt_client.h"
#include "service/api/client.h"
#include "service/config/config.h"
#include "service/init/redisdb/redisdb.h"
#include "service/logger/logger.h"
#include "test/internal/app/bll/test_subscriber.h"
#include "test/support/captured_log.h"
#include "test/support/mosquitto_broker.h"
#include "test/support/process.h"
#include "test/support/redis_server.h"

namespace ostrel::app::bll {
namespace {

using ::testing::HasSubstr;
using testing::MosquittoBroker;
using ::testing::Not;
using ::testing::StartsWith;
using testing::TestSubscriber;

constexpr char kUser[] = "svc-Kq2";
constexpr char kPassword[] = "Zq7-pass-Ab";
constexpr char kEnvPrefix[] = "OSTREL_MQTT_SECRET_";

class RecordingJobClient final : public init::zeebe::JobClient {
 public:
  Error CompleteJob(const Context&, int64_t, const std::string&) override {
    ++completed;
    return {};
  }
  Error FailJob(const Context&, int64_t, int32_t, const std::string& message) override {
    failures.push_back(message);
    return {};
  }
  int completed = 0;
  std::vector<std::string> failures;
};

class MqttClientSecretsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(broker_.AddUser(kUser, kPassword));
    ASSERT_TRUE(broker_.Start());
    char pattern[] = "/tmp/ostrel-credentials-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    Write("broker-user", std::string(kUser) + "\n");
    Write("broker-password", std::string(kPassword) + "\n");
    ::setenv((std::string(kEnvPrefix) + "broker-user").c_str(), kUser, 1);
    ::setenv((std::string(kEnvPrefix) + "broker-password").c_str(), kPassword, 1);
    logger::SetOutput(logs_);
    logger::SetLevel(logger::kDebug);
  }
  void TearDown() override {
    logger::SetOutput(logger::Stderr());
    logger::SetLevel(logger::kInfo);
    ::unsetenv((std::string(kEnvPrefix) + "broker-user").c_str());
    ::unsetenv((std::string(kEnvPrefix) + "broker-password").c_str());
    std::filesystem::remove_all(dir_);
  }
  void Write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ + "/" + name, std::ios::binary | std::ios::trunc) << text;
  }
  std::unique_ptr<MqttClient> Client(const std::string& dir, const std::string& prefix) {
    auto source = secrets::Source::Open(dir, prefix);
    EXPECT_TRUE(source.ok());
    return std::make_unique<MqttClient>(nullptr, nullptr, nullptr, nullptr, "mqtt",
                                        util::clock::SystemClock(), config::Mqtt{},
                                        source.ok() ? *source : secrets::Source());
  }
  // Runs one job whose task is config (a JSON object text) through the handler.
  void Run(MqttClient& client, const std::string& config, const std::string& variables = "{}") {
    util::json::Value headers = util::json::Value::object();
    headers["config"] = config;
    util::json::Value vars;
    ASSERT_FALSE(util::json::Unmarshal(variables, vars));
    vars["#project"] = "p1";
    init::zeebe::ActivatedJob job;
    job.Key = 1;
    job.BpmnProcessId = "proc-secrets";
    job.ElementId = "Task_1";
    job.CustomHeaders = *util::json::Marshal(headers);
    job.Variables = *util::json::Marshal(vars);
    job.Retries = 3;
    client.handleJob(jobs_, job);
  }
  std::string Url() const { return "tcp://127.0.0.1:" + std::to_string(broker_.port()); }

  MosquittoBroker broker_;
  std::string dir_;
  RecordingJobClient jobs_;
  std::shared_ptr<testing::CapturedLines> logs_ = std::make_shared<testing::CapturedLines>();
};

TEST_F(MqttClientSecretsTest, FileAndPrefixedVariableCredentialsReachTheBroker) {
  TestSubscriber sub(broker_.port(), "sec/#", 4, kUser, kPassword);
  ASSERT_TRUE(sub.ok());
  const std::string inFields = fmt::format(
      R"({{"url":"{}","username":"{{{{secrets.broker-user}}}}",)"
      R"("password":"{{{{secrets.broker-password}}}}","topic":"sec/fields","template":"f"}})",
      Url());
  const std::string inUrl = fmt::format(
      R"({{"url":"tcp://{{{{secrets.broker-user}}}}:{{{{secrets.broker-password}}}}@127.0.0.1:{}",)"
      R"("topic":"sec/url","template":"u"}})",
      broker_.port());
  int published = 0;
  for (const auto& [dir, prefix] : {std::pair<std::string, std::string>{dir_, ""},
                                    std::pair<std::string, std::string>{"", kEnvPrefix}}) {
    SCOPED_TRACE(dir.empty() ? "prefixed variables" : "files");
    auto client = Client(dir, prefix);
    for (const std::string& task : {inFields, inUrl}) {
      Run(*client, task);
      ++published;
      EXPECT_EQ(jobs_.completed, published) << ::testing::PrintToString(jobs_.failures);
    }
  }
  ASSERT_TRUE(sub.WaitFor(4));
  EXPECT_THAT(logs_->Text(), HasSubstr("tcp://***:xxxxx@127.0.0.1:")) << logs_->Text();
  EXPECT_THAT(logs_->Text(), Not(HasSubstr(kPassword)));
  EXPECT_THAT(logs_->Text(), Not(HasSubstr(kUser)));
}

TEST_F(MqttClientSecretsTest, AVariableHoldingAReferenceIsPublishedAsText) {
  TestSubscriber sub(broker_.port(), "sec/#", 4, kUser, kPassword);
  ASSERT_TRUE(sub.ok());
  auto client = Client(dir_, "");
  Run(*client,
      fmt::format(R"({{"url":"{}","username":"{{{{secrets.broker-user}}}}",)"
                  R"("password":"{{{{secrets.broker-password}}}}","topic":"sec/var",)"
                  R"("template":{{"v":"${{ref}}"}}}})",
                  Url()),
      R"({"ref":"{{secrets.broker-password}}"})");
  ASSERT_EQ(jobs_.completed, 1) << ::testing::PrintToString(jobs_.failures);
  ASSERT_TRUE(sub.WaitFor(1));
  EXPECT_EQ(sub.Messages()[0].payload, "map[v:{{secrets.broker-password}}]");
}

TEST_F(MqttClientSecretsTest, ARotatedFileIsTakenUpAndAFailureShowsNoSecret) {
  auto client = Client(dir_, "");
  const int port = broker_.port();
  const std::string task = fmt::format(
      R"({{"url":"tcp://{{{{secrets.broker-user}}}}:{{{{secrets.broker-password}}}}@127.0.0.1:{}",)"
      R"("topic":"sec/rot","timeout":5}})",
      broker_.port());
  Run(*client, task);
  ASSERT_EQ(jobs_.completed, 1) << ::testing::PrintToString(jobs_.failures);

  // A new password on disk makes a new pool key, and the broker refuses it.
  const std::string rotated = "Rot4ted-Xy9";
  Write("broker-password", rotated + "\n");
  Run(*client, task);
  ASSERT_EQ(jobs_.failures.size(), 1u);
  const std::string& message = jobs_.failures[0];
  EXPECT_THAT(message, HasSubstr("初始化消息队列客户端: ")) << message;
  EXPECT_THAT(message, HasSubstr("not authorised")) << message;
  for (const std::string& text : {message, logs_->Text()}) {
    EXPECT_THAT(text, Not(HasSubstr(rotated))) << text;
    EXPECT_THAT(text, Not(HasSubstr(kUser))) << text;
  }
  EXPECT_THAT(logs_->Text(), HasSubstr("流程 [proc-secrets] " + message));

  // An undefined name fails the job before any broker is asked.
  Run(*client, R"({"url":"tcp://127.0.0.1:1","topic":"t","password":"{{secrets.nope}}"})");
  ASSERT_EQ(jobs_.failures.size(), 2u);
  EXPECT_EQ(jobs_.failures[1], R"(变量替换错误,secret "nope" is not defined)");

  // The first job's pooled connection breaks: its lost line shows the URL masked.
  broker_.Stop();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (logs_->Text().find("MQTT Lost Handler") == std::string::npos &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_THAT(logs_->Text(), HasSubstr("tcp://***:xxxxx@127.0.0.1:" + std::to_string(port) +
                                       " MQTT Lost Handler"));
  EXPECT_THAT(logs_->Text(), Not(HasSubstr(kUser)));
}

TEST_F(MqttClientSecretsTest, AnUnreachableBrokerWhoseUrlHeldASecretIsNotEchoed) {
  // The host itself is a secret; the resolver's and libmosquitto's texts may echo it.
  Write("broker-host", "no-such-host.invalid");
  auto client = Client(dir_, "");
  Run(*client, R"({"url":"tcp://{{secrets.broker-host}}:1883","topic":"t","timeout":5})");
  ASSERT_EQ(jobs_.failures.size(), 1u);
  const std::string& message = jobs_.failures[0];
  EXPECT_THAT(message, HasSubstr("tcp://***:1883")) << message;
  EXPECT_THAT(message, Not(HasSubstr("no-such-host"))) << message;
  EXPECT_THAT(logs_->Text(), Not(HasSubstr("no-such-host"))) << logs_->Text();
}

TEST_F(MqttClientSecretsTest, APasswordInTheApiHostIsMaskedInTheFailMessageAndTheLog) {
  testing::RedisServer redis;
  ASSERT_TRUE(redis.Start());
  ASSERT_FALSE(redis
                   .Command({"HSET", "authToken", "p1",
                             R"({"tokenType":"Bearer","accessToken":"t","expiresAt":4102444800})"})
                   .error);
  config::Redis rc;
  rc.Addrs = std::vector<std::string>{redis.addr()};
  auto db = init::redisdb::NewRedisDB(rc);
  ASSERT_TRUE(db.ok()) << db.error().Text();
  const std::string port = std::to_string(testing::FreePort());  // nobody listens there
  auto platform = std::make_shared<api::Client>(
      api::Config{"", "apiuser:ApiHostPw-55k@127.0.0.1:" + port, 5}, *db);
  MqttClient client(nullptr, nullptr, nullptr, platform, "mqtt");

  Run(client, R"({"url":"tcp://127.0.0.1:1","topic":"t","template":"${#$dev.name}"})",
      R"({"#$dev":{"id":"a7","_tableName":"node"}})");
  ASSERT_EQ(jobs_.failures.size(), 1u);
  const std::string& message = jobs_.failures[0];
  const std::string shown = "http://apiuser:xxxxx@127.0.0.1:" + port + "/core/node/_id/a7";
  EXPECT_THAT(message, StartsWith("变量替换错误,替换模版[${#$dev.name}]数据错误,"
                                  "项目[p1]变量[#$dev.name]查询资产错误,Get \"" +
                                  shown + "\": "));
  // The log line quotes the message, its quotes escaped.
  EXPECT_THAT(logs_->Text(), HasSubstr("流程 [proc-secrets] 变量替换错误,"));
  EXPECT_THAT(logs_->Text(), HasSubstr("Get \\\"" + shown + "\\\": "));
  for (const std::string& text : {message, logs_->Text()}) {
    EXPECT_THAT(text, Not(HasSubstr("ApiHostPw-55k"))) << text;
  }
  (void)(*db)->Close();
}

}  // namespace
}  // namespace ostrel::app::bll
