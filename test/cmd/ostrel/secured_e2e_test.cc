// The built ostrel binary against the development gateway in OAuth and TLS mode with a CA made for
// the run, configured the way Zeebe users configure their clients: by the ZEEBE_ variables alone.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test/internal/app/bll/test_subscriber.h"
#include "test/support/mosquitto_broker.h"
#include "test/support/process.h"
#include "test/support/redis_server.h"
#include "test/support/test_ca.h"
#include "tools/devgateway/devgateway.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ostrel::devgateway::DevGateway;
using ostrel::testing::ChildProcess;
using ostrel::testing::MosquittoBroker;
using ostrel::testing::ReadFile;
using ostrel::testing::RedisServer;
using ostrel::testing::TestCa;
using ostrel::testing::TestSubscriber;
using ostrel::testing::WaitUntil;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kBinary = OSTREL_BINARY;
constexpr const char* kType = "mqtt";
constexpr const char* kClientId = "ostrel-e2e";
constexpr const char* kSecret = "e2e-Secret-9f8e7d";
constexpr const char* kAudience = "zeebe.e2e";

int CountLines(const std::string& text, const std::string& needle) {
  std::istringstream lines(text);
  int n = 0;
  for (std::string line; std::getline(lines, line);) n += line.find(needle) != std::string::npos;
  return n;
}

class SecuredE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    broker_ = new MosquittoBroker;
    redis_ = new RedisServer;
    ca_ = new TestCa;
    peers_ok_ = broker_->Start() && redis_->Start() &&
                !redis_->Command({"HSET", "authToken", "demo", "sample-token"}).error &&
                ca_->Make();
  }
  static void TearDownTestSuite() {
    delete broker_;
    delete redis_;
    delete ca_;
  }

  void SetUp() override {
    ASSERT_TRUE(peers_ok_) << "mosquitto, redis-server or the test CA did not start";
    dir_ = ostrel::testing::MakeTempDir("ostrel-secured");
    ostrel::devgateway::Options options;
    options.OAuth = {.ClientId = kClientId, .ClientSecret = kSecret, .Audience = kAudience};
    options.Tls = {.CertificateChain = ReadFile(ca_->server_cert()),
                   .PrivateKey = ReadFile(ca_->server_key())};
    gateway_ = std::make_unique<DevGateway>(options);
    auto port = gateway_->Start(0);
    ASSERT_TRUE(port.ok()) << port.error().Text();
    port_ = *port;
  }
  void TearDown() override {
    if (ostrel_.Running()) Stop();
    gateway_->Stop();
    ostrel::testing::RemoveTree(dir_);
  }

  // The variables as the SaaS console hands them out, with the local gateway's values.
  std::vector<std::string> StandardVariables(const std::string& secret = kSecret) const {
    return {"ZEEBE_ADDRESS=127.0.0.1:" + std::to_string(port_),
            std::string("ZEEBE_CLIENT_ID=") + kClientId,
            "ZEEBE_CLIENT_SECRET=" + secret,
            "ZEEBE_AUTHORIZATION_SERVER_URL=" + gateway_->TokenUrl(),
            std::string("ZEEBE_TOKEN_AUDIENCE=") + kAudience,
            "ZEEBE_CA_CERTIFICATE_PATH=" + ca_->ca()};
  }

  // A configuration file without a Zeebe section, printed at start.
  void Start(const std::vector<std::string>& env) {
    ostrel::testing::WriteFile(
        dir_ + "/app.yaml",
        "RunMode: test\nPrintConfig: true\nFlowTypeName: " + std::string(kType) +
            "\nLog:\n  Level: 4\n  Format: text\n  Output: stderr\n"
            "Redis:\n  Type: single\n  Addrs:\n    - " +
            redis_->addr() +
            "\n  PoolSize: 4\n"
            "API:\n  Schema: http\n  Host: 127.0.0.1:1\n  Timeout: 5\n");
    ASSERT_TRUE(
        ostrel_.Start({kBinary, "-c", dir_ + "/app.yaml"}, out_path(), err_path(), env, dir_));
  }

  int Stop() {
    ostrel_.Signal(SIGTERM);
    const int status = ostrel_.Wait(30s);
    if (status == -1 || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
  }

  std::string out_path() const { return dir_ + "/ostrel.out"; }
  std::string err_path() const { return dir_ + "/ostrel.err"; }
  std::string Output() const { return ReadFile(out_path()) + ReadFile(err_path()); }

  static MosquittoBroker* broker_;
  static RedisServer* redis_;
  static TestCa* ca_;
  static bool peers_ok_;
  std::string dir_;
  std::unique_ptr<DevGateway> gateway_;
  int port_ = 0;
  ChildProcess ostrel_;
};

MosquittoBroker* SecuredE2E::broker_ = nullptr;
RedisServer* SecuredE2E::redis_ = nullptr;
TestCa* SecuredE2E::ca_ = nullptr;
bool SecuredE2E::peers_ok_ = false;

TEST_F(SecuredE2E, JobsCompleteWithOnlyTheStandardVariablesSet) {
  constexpr int kJobs = 10;
  TestSubscriber sub(broker_->port(), "secured/#");
  ASSERT_TRUE(sub.ok());
  Start(StandardVariables());
  for (int i = 0; i < kJobs; ++i) {
    const json task{{"url", broker_->url()},
                    {"topic", "secured/" + std::to_string(i)},
                    {"template", "job ${line}"},
                    {"qos", 1}};
    gateway_->EnqueueJob(kType, json{{"config", task.dump()}}.dump(),
                         R"({"#project":"demo","line":"A"})");
  }
  ASSERT_TRUE(WaitUntil([&] { return gateway_->Completed().size() == kJobs; }, 20s)) << Output();
  ASSERT_TRUE(sub.WaitFor(kJobs));
  EXPECT_EQ(sub.Messages()[0].payload, "job A");
  EXPECT_TRUE(gateway_->Failed().empty());
  EXPECT_EQ(gateway_->TokenRequests(), 1) << "one token for its whole lifetime";
  EXPECT_EQ(gateway_->Unauthenticated(), 0);
  EXPECT_EQ(Stop(), 0);
  // The printed configuration shows where the variables went, with the secret masked.
  const std::string out = ReadFile(out_path());
  EXPECT_THAT(out, HasSubstr("\"ClientId\": \"ostrel-e2e\""));
  EXPECT_THAT(out, HasSubstr("\"ClientSecret\": \"******\""));
  EXPECT_THAT(Output(), Not(HasSubstr(kSecret)));
}

TEST_F(SecuredE2E, AWrongSecretLogsOneClearLineBacksOffAndNeverShowsTheSecret) {
  const std::string wrong = "wrong-Secret-0a1b2c";
  Start(StandardVariables(wrong));
  ASSERT_TRUE(WaitUntil([&] { return Output().find("invalid_client") != std::string::npos; }, 20s))
      << Output();
  // Watch a while: the requests thin out instead of looping.
  std::this_thread::sleep_for(3s);
  const int64_t requests = gateway_->TokenRequests();
  EXPECT_GE(requests, 2);
  EXPECT_LE(requests, 15);
  EXPECT_EQ(Stop(), 0);
  const std::string output = Output();
  EXPECT_EQ(CountLines(output, "the authorization server " + gateway_->TokenUrl() + " refused"), 1)
      << output;
  EXPECT_THAT(output, HasSubstr("activate jobs: rpc error: code = Unauthenticated desc = oauth: "
                                "the authorization server "));
  EXPECT_THAT(output, HasSubstr("401"));
  EXPECT_THAT(output, Not(HasSubstr(wrong)));
  EXPECT_TRUE(gateway_->Completed().empty());
}

TEST_F(SecuredE2E, AMissingCaFileIsAFailedStartNamingTheFile) {
  std::vector<std::string> env = StandardVariables();
  env.back() = "ZEEBE_CA_CERTIFICATE_PATH=" + dir_ + "/no-such-ca.pem";
  Start(env);
  const int status = ostrel_.Wait(20s);
  ASSERT_TRUE(status != -1 && WIFEXITED(status)) << Output();
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_GE(CountLines(Output(), dir_ + "/no-such-ca.pem: No such file or directory"), 1)
      << Output();
}

}  // namespace
