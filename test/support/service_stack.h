// ServiceStack: the built ostrel binary against real peers on loopback, for end-to-end tests. It
// owns a mosquitto broker, a redis-server holding the token of project "demo", the development
// gateway (in process, on a port picked up front, so the service may start before it and it may
// restart on the same port) and the ostrel processes, each run from a configuration the stack
// writes and logging to a file of its own. Its destructor stops the processes (SIGTERM), then the
// peers, and removes its directory. Not thread-safe: one owner.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "test/support/mosquitto_broker.h"
#include "test/support/process.h"
#include "test/support/redis_server.h"
#include "tools/devgateway/devgateway.h"

namespace ostrel::testing {

// What a test changes in the processes it starts. Every member has an initializer, so designated
// initializers may leave any out without -Wmissing-field-initializers.
struct ServiceOptions {
  // A JSON merge patch on the stack's configuration: keys to add or change, null to drop one.
  nlohmann::json config = nlohmann::json::object();
  std::vector<std::string> env = {};  // "NAME=value", for every process
  size_t processes = 1;               // side by side, on one configuration
};

class ServiceStack {
 public:
  // The job type the processes serve.
  static constexpr const char* kJobType = "mqtt";

  // binary: the built ostrel. Makes the directory and picks the gateway's port; starts nothing.
  explicit ServiceStack(std::string binary);
  ~ServiceStack();
  ServiceStack(const ServiceStack&) = delete;
  ServiceStack& operator=(const ServiceStack&) = delete;

  // Starts the broker (configured beforehand through broker(), if at all) and Redis, and stores
  // the token.
  ::testing::AssertionResult StartPeers();
  // Starts the gateway on the stack's port: the first time, or again after gateway().Stop().
  ::testing::AssertionResult StartGateway();
  // Writes the configuration, starts the processes and waits until each has said it started.
  ::testing::AssertionResult StartOstrel(const ServiceOptions& options = {});
  // SIGTERM to process i, then its exit code (-1 when it did not exit within bound).
  int StopOstrel(std::chrono::milliseconds bound = std::chrono::seconds(30), size_t i = 0);

  // Adds a job whose task configuration is task; returns its key.
  int64_t EnqueueTask(const nlohmann::json& task, const std::string& variables,
                      int32_t retries = 3);
  // The failures the gateway has accepted for the job key, in order.
  std::vector<devgateway::FailedJob> FailuresOf(int64_t key) const;
  // Whether the gateway has accepted a completion of the job key.
  bool IsCompleted(int64_t key) const;

  MosquittoBroker& broker() { return broker_; }
  const MosquittoBroker& broker() const { return broker_; }
  RedisServer& redis() { return redis_; }
  devgateway::DevGateway& gateway() { return gateway_; }
  const devgateway::DevGateway& gateway() const { return gateway_; }
  std::vector<ChildProcess>& processes() { return processes_; }
  ChildProcess& process(size_t i = 0) { return processes_.at(i); }
  // A directory of the test's own, removed with the stack.
  const std::string& dir() const { return dir_; }
  // What process i has logged so far.
  std::string Log(size_t i = 0) const;

 private:
  std::string LogPath(size_t i) const;

  std::string binary_;
  std::string dir_;
  int gateway_port_;
  MosquittoBroker broker_;
  RedisServer redis_;
  devgateway::DevGateway gateway_;
  std::vector<ChildProcess> processes_;
};

}  // namespace ostrel::testing
