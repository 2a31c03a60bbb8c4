// Two ostrel processes side by side on one gateway and one broker, serving QoS 1 tasks that name a
// fixed client id: the way users scale a worker. Without a client id suffix the broker ends one
// instance's session whenever the other connects; with one, both keep their own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <array>
#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "test/support/mosquitto_broker.h"
#include "test/support/process.h"
#include "test/support/redis_server.h"
#include "tools/devgateway/devgateway.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ostrel::testing::ChildProcess;
using ostrel::testing::ReadFile;
using ostrel::testing::WaitUntil;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kBinary = OSTREL_BINARY;
constexpr const char* kType = "mqtt";
constexpr size_t kJobs = 300;
const std::string kWarning = "another client may be using the same client id";

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class TwoInstances : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(broker_.Start());
    ASSERT_TRUE(redis_.Start());
    ASSERT_FALSE(redis_.Command({"HSET", "authToken", "demo", "sample-token"}).error);
    auto port = gateway_.Start();
    ASSERT_TRUE(port.ok()) << port.error().Text();
    gateway_port_ = *port;
    dir_ = ostrel::testing::MakeTempDir("ostrel-instances");
  }
  void TearDown() override {
    for (auto& p : instances_) {
      if (p.Running()) {
        p.Signal(SIGTERM);
        p.Wait(30s);
      }
    }
    gateway_.Stop();
    ostrel::testing::RemoveTree(dir_);
  }

  // Starts both instances with the same configuration plus the MQTT section given.
  void StartBoth(const std::string& mqtt_section) {
    ostrel::testing::WriteFile(dir_ + "/app.yaml",
                               "RunMode: test\nFlowTypeName: " + std::string(kType) +
                                   "\nLog:\n  Level: 4\n  Format: text\n  Output: stderr\n"
                                   "Zeebe:\n  GatewayAddress: 127.0.0.1:" +
                                   std::to_string(gateway_port_) +
                                   "\n  UsePlaintextConnection: true\n"
                                   "Redis:\n  Type: single\n  Addrs:\n    - " +
                                   redis_.addr() +
                                   "\n  PoolSize: 4\n"
                                   "API:\n  Schema: http\n  Host: 127.0.0.1:1\n  Timeout: 5\n" +
                                   mqtt_section);
    for (size_t i = 0; i < instances_.size(); ++i) {
      ASSERT_TRUE(
          instances_[i].Start({kBinary, "-c", dir_ + "/app.yaml"}, "", LogPath(i), {}, dir_));
    }
    for (size_t i = 0; i < instances_.size(); ++i) {
      ASSERT_TRUE(WaitUntil([&] { return Log(i).find("服务启动") != std::string::npos; }, 10s))
          << Log(i);
    }
  }

  void EnqueueJobs() {
    const json task{{"url", broker_.url()},
                    {"topic", "instances/t"},
                    {"template", "${n}"},
                    {"qos", 1},
                    {"clientid", "line-7"}};
    for (size_t i = 0; i < kJobs; ++i) {
      gateway_.EnqueueJob(kType, json{{"config", task.dump()}}.dump(),
                          R"({"#project":"demo","n":)" + std::to_string(i) + "}");
    }
  }

  std::string LogPath(size_t i) const { return dir_ + "/ostrel" + std::to_string(i) + ".err"; }
  std::string Log(size_t i) const { return ReadFile(LogPath(i)); }
  std::string Logs() const { return Log(0) + Log(1); }

  ostrel::testing::MosquittoBroker broker_;
  ostrel::testing::RedisServer redis_;
  ostrel::devgateway::DevGateway gateway_;
  int gateway_port_ = 0;
  std::string dir_;
  std::array<ChildProcess, 2> instances_;
};

TEST_F(TwoInstances, ASharedFixedClientIdIsWarnedOfWhileTheBrokerKeepsEndingSessions) {
  StartBoth("");
  EnqueueJobs();
  ASSERT_TRUE(WaitUntil([&] { return Logs().find(kWarning) != std::string::npos; }, 60s))
      << "completed " << gateway_.Completed().size() << " of " << kJobs << "\n"
      << Logs();
  const std::string logs = Logs();
  EXPECT_THAT(logs, HasSubstr("MQTT client id line-7 on " + broker_.url() +
                              " was disconnected 3 times within 5s of connecting: " + kWarning));
  EXPECT_LE(Count(logs, kWarning), 2u) << "one warning per instance";
  EXPECT_GE(Count(logs, "MQTT Lost Handler"), 3u);
}

TEST_F(TwoInstances, AClientIdSuffixWithThePidLetsBothServeEveryJob) {
  StartBoth("MQTT:\n  ClientIdSuffix: \"-${pid}\"\n");
  EnqueueJobs();
  ASSERT_TRUE(WaitUntil([&] { return gateway_.Completed().size() == kJobs; }, 60s))
      << "completed " << gateway_.Completed().size() << " of " << kJobs << "\n"
      << Logs();
  EXPECT_TRUE(gateway_.Failed().empty()) << gateway_.Failed()[0].ErrorMessage;
  const std::string logs = Logs();
  EXPECT_THAT(logs, Not(HasSubstr("MQTT Lost Handler")));
  EXPECT_THAT(logs, Not(HasSubstr(kWarning)));
  // Both instances served jobs, each as itself.
  const std::string broker_log = broker_.Log();
  for (auto& p : instances_) {
    EXPECT_THAT(broker_log, HasSubstr(" as line-7-" + std::to_string(p.pid()) + " "));
  }
  for (auto& p : instances_) {
    p.Signal(SIGTERM);
    const int status = p.Wait(30s);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
}

}  // namespace
