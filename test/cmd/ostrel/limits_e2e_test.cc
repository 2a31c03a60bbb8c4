// The built ostrel binary under a low limit of open files: systemd's default soft limit of 1,024
// beside a higher hard one must not stop the pool of broker connections, and a connection that
// still meets the limit fails its job with a reason that names it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "test/support/mosquitto_broker.h"
#include "test/support/process.h"
#include "test/support/redis_server.h"
#include "test/support/sanitizer.h"
#include "tools/devgateway/devgateway.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ostrel::testing::ReadFile;
using ostrel::testing::WaitUntil;
using ::testing::HasSubstr;

constexpr const char* kBinary = OSTREL_BINARY;
constexpr const char* kType = "mqtt";

class OpenFileLimit : public ::testing::Test {
 protected:
  void SetUp() override {
    // The broker inherits the limit: it holds a descriptor for each of the service's connections.
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
      files.rlim_cur = files.rlim_max;
      ::setrlimit(RLIMIT_NOFILE, &files);
    }
    ASSERT_TRUE(broker_.Start());
    ASSERT_TRUE(redis_.Start());
    ASSERT_FALSE(redis_.Command({"HSET", "authToken", "demo", "sample-token"}).error);
    auto port = gateway_.Start();
    ASSERT_TRUE(port.ok()) << port.error().Text();
    gateway_port_ = *port;
    dir_ = ostrel::testing::MakeTempDir("ostrel-limits");
    ostrel::testing::WriteFile(dir_ + "/app.yaml",
                               "RunMode: test\nFlowTypeName: " + std::string(kType) +
                                   "\nLog:\n  Level: 5\n  Format: text\n  Output: stderr\n"
                                   "Zeebe:\n  GatewayAddress: 127.0.0.1:" +
                                   std::to_string(gateway_port_) +
                                   "\n  UsePlaintextConnection: true\n"
                                   "Redis:\n  Type: single\n  Addrs:\n    - " +
                                   redis_.addr() +
                                   "\n  PoolSize: 4\n"
                                   "API:\n  Schema: http\n  Host: 127.0.0.1:1\n  Timeout: 5\n");
  }
  void TearDown() override {
    if (ostrel_.Running()) ostrel_.Stop(30s);
    gateway_.Stop();
    ostrel::testing::RemoveTree(dir_);
  }

  // Starts the service with its open-file limits set to soft and hard before it runs.
  void StartOstrel(rlim_t soft, rlim_t hard) {
    ASSERT_TRUE(
        ostrel_.Start({"prlimit", "--nofile=" + std::to_string(soft) + ":" + std::to_string(hard),
                       kBinary, "-c", dir_ + "/app.yaml"},
                      "", dir_ + "/ostrel.err", {}, dir_));
    ASSERT_TRUE(WaitUntil([&] { return Log().find("服务启动") != std::string::npos; }, 10s))
        << Log();
  }

  // One job per client id, each kept in the pool for a minute.
  void EnqueueClients(int n) {
    for (int i = 0; i < n; ++i) {
      const json task{{"url", broker_.url()},
                      {"topic", "limits/" + std::to_string(i)},
                      {"template", "${n}"},
                      {"qos", 1},
                      {"clientid", "c" + std::to_string(i)},
                      {"idle", 60}};
      gateway_.EnqueueJob(kType, json{{"config", task.dump()}}.dump(),
                          R"({"#project":"demo","n":)" + std::to_string(i) + "}", 1);
    }
  }

  std::string Log() const { return ReadFile(dir_ + "/ostrel.err"); }

  ostrel::testing::MosquittoBroker broker_;
  ostrel::testing::RedisServer redis_;
  ostrel::devgateway::DevGateway gateway_;
  int gateway_port_ = 0;
  std::string dir_;
  ostrel::testing::ChildProcess ostrel_;
};

// Each pooled connection holds a descriptor: 1,500 of them need more than 1,024.
TEST_F(OpenFileLimit, FifteenHundredClientIdsUnderASoftLimitOf1024) {
  rlimit own{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_max < 4096) GTEST_SKIP() << "hard limit " << own.rlim_max << " is below 4096";
  StartOstrel(1024, own.rlim_max);
  EXPECT_THAT(Log(), HasSubstr("open files limit " + std::to_string(own.rlim_max)));
  constexpr int kClients = 1500;
  EnqueueClients(kClients);
  ASSERT_TRUE(WaitUntil([&] { return gateway_.OpenCount() == 0; }, 60s))
      << gateway_.Completed().size() << " completed";
  const auto failed = gateway_.Failed();
  EXPECT_EQ(gateway_.Completed().size(), static_cast<size_t>(kClients))
      << failed.size()
      << " failed, the first with: " << (failed.empty() ? "" : failed.front().ErrorMessage);
}

// A hard limit of 128 cannot be raised: the connections past it fail with the limit named, and
// the service goes on serving the pooled ones.
TEST_F(OpenFileLimit, AConnectionPastTheLimitNamesIt) {
  // The sanitizers' runtime checks that memory is readable through a pipe, as in each dynamic
  // type check: with every descriptor taken that check fails and reports an invalid vptr.
  if (ostrel::testing::kAddressSanitizer) GTEST_SKIP() << "the sanitizers need free descriptors";
  StartOstrel(128, 128);
  EnqueueClients(200);
  ASSERT_TRUE(WaitUntil([&] { return gateway_.OpenCount() == 0; }, 60s)) << Log();
  const auto failed = gateway_.Failed();
  ASSERT_FALSE(failed.empty()) << "200 connections fit in 128 descriptors?";
  for (const auto& f : failed) {
    EXPECT_THAT(f.ErrorMessage, HasSubstr("Too many open files (limit 128 open files)"));
  }
  EXPECT_FALSE(gateway_.Completed().empty());
  std::printf("%zu completed, %zu failed: %s\n", gateway_.Completed().size(), failed.size(),
              failed.front().ErrorMessage.c_str());
}

}  // namespace
