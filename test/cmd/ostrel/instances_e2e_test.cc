// Two ostrel processes side by side on one gateway and one broker, serving QoS 1 tasks that name a
// fixed client id: the way users scale a worker. Without a client id suffix the broker ends one
// instance's session whenever the other connects; with one, both keep their own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "test/support/process.h"
#include "test/support/service_stack.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ostrel::testing::WaitUntil;
using ::testing::HasSubstr;
using ::testing::Not;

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
    ASSERT_TRUE(stack_.StartPeers());
    ASSERT_TRUE(stack_.StartGateway());
  }

  // Starts both instances with the same configuration plus the MQTT section given (null: none).
  void StartBoth(const json& mqtt_section) {
    ASSERT_TRUE(stack_.StartOstrel({.config = {{"MQTT", mqtt_section}}, .processes = 2}));
  }

  void EnqueueJobs() {
    const json task{{"url", stack_.broker().url()},
                    {"topic", "instances/t"},
                    {"template", "${n}"},
                    {"qos", 1},
                    {"clientid", "line-7"}};
    for (size_t i = 0; i < kJobs; ++i) {
      stack_.EnqueueTask(task, R"({"#project":"demo","n":)" + std::to_string(i) + "}");
    }
  }

  std::string Logs() const { return stack_.Log(0) + stack_.Log(1); }

  ostrel::testing::ServiceStack stack_{OSTREL_BINARY};
};

TEST_F(TwoInstances, ASharedFixedClientIdIsWarnedOfWhileTheBrokerKeepsEndingSessions) {
  StartBoth(nullptr);
  EnqueueJobs();
  ASSERT_TRUE(WaitUntil([&] { return Logs().find(kWarning) != std::string::npos; }, 60s))
      << "completed " << stack_.gateway().Completed().size() << " of " << kJobs << "\n"
      << Logs();
  const std::string logs = Logs();
  EXPECT_THAT(logs, HasSubstr("MQTT client id line-7 on " + stack_.broker().url() +
                              " was disconnected 3 times within 5s of connecting: " + kWarning));
  EXPECT_LE(Count(logs, kWarning), 2u) << "one warning per instance";
  EXPECT_GE(Count(logs, "MQTT Lost Handler"), 3u);
}

TEST_F(TwoInstances, AClientIdSuffixWithThePidLetsBothServeEveryJob) {
  StartBoth({{"ClientIdSuffix", "-${pid}"}});
  EnqueueJobs();
  ASSERT_TRUE(WaitUntil([&] { return stack_.gateway().Completed().size() == kJobs; }, 60s))
      << "completed " << stack_.gateway().Completed().size() << " of " << kJobs << "\n"
      << Logs();
  EXPECT_TRUE(stack_.gateway().Failed().empty()) << stack_.gateway().Failed()[0].ErrorMessage;
  const std::string logs = Logs();
  EXPECT_THAT(logs, Not(HasSubstr("MQTT Lost Handler")));
  EXPECT_THAT(logs, Not(HasSubstr(kWarning)));
  // Both instances served jobs, each as itself.
  const std::string broker_log = stack_.broker().Log();
  for (auto& p : stack_.processes()) {
    EXPECT_THAT(broker_log, HasSubstr(" as line-7-" + std::to_string(p.pid()) + " "));
  }
  for (auto& p : stack_.processes()) {
    p.Signal(SIGTERM);
    const int status = p.Wait(30s);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
}

}  // namespace
