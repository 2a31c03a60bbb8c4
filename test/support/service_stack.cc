/*
 * Wires ostrel processes to a broker, Redis and an in-process gateway, and reads back what they
 * did from the gateway's records and their log files. StartPeers has to come before StartOstrel,
 * because the configuration takes the Redis address, whose port is set only when Redis starts. The
 * gateway's port is fixed in the constructor, so StartGateway may come before or after
 * StartOstrel.
 */
#include "test/support/service_stack.h"

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <utility>

namespace ostrel::testing {

using nlohmann::json;
using ::testing::AssertionFailure;
using ::testing::AssertionResult;
using ::testing::AssertionSuccess;

ServiceStack::ServiceStack(std::string binary)
    : binary_(std::move(binary)), dir_(MakeTempDir("ostrel-stack")), gateway_port_(FreePort()) {}

ServiceStack::~ServiceStack() {
  for (size_t i = 0; i < processes_.size(); ++i) {
    // The services stop while their peers are still up. One that outlasts the bound is left to its
    // ChildProcess destructor, which runs after this body.
    if (processes_[i].Running()) StopOstrel(std::chrono::seconds(30), i);
  }
  gateway_.Stop();
  broker_.Stop();  // before the directory goes: a test may keep the broker's persistence there
  redis_.Stop();
  RemoveTree(dir_);
}

AssertionResult ServiceStack::StartPeers() {
  if (!broker_.Start()) return AssertionFailure() << "mosquitto did not start";
  if (!redis_.Start()) return AssertionFailure() << "redis-server did not start";
  const RedisReply stored = redis_.Command({"HSET", "authToken", "demo", "sample-token"});
  if (stored.error) return AssertionFailure() << "the token was not stored: " << stored.text;
  return AssertionSuccess();
}

AssertionResult ServiceStack::StartGateway() {
  auto port = gateway_.Start(gateway_port_);
  if (!port.ok()) return AssertionFailure() << port.error().Text();
  return AssertionSuccess();
}

AssertionResult ServiceStack::StartOstrel(const ServiceOptions& options) {
  json config = {
      {"RunMode", "test"},
      {"FlowTypeName", kJobType},
      {"Log", {{"Level", 4}, {"Format", "text"}, {"Output", "stderr"}}},
      {"Zeebe",
       {{"GatewayAddress", "127.0.0.1:" + std::to_string(gateway_port_)},
        {"UsePlaintextConnection", true}}},
      {"Redis", {{"Type", "single"}, {"Addrs", json::array({redis_.addr()})}, {"PoolSize", 4}}},
      // Nothing listens there: a test that needs the platform starts a stand-in and names it.
      {"API", {{"Schema", "http"}, {"Host", "127.0.0.1:1"}, {"Timeout", 5}}},
  };
  // Objects merge key by key but arrays are replaced whole: {"Redis": {"PoolSize": 1}} keeps Type
  // and Addrs.
  config.merge_patch(options.config);
  const std::string path = dir_ + "/app.json";
  WriteFile(path, config.dump(2));
  // Shrinking destroys the surplus handles, and that stops their processes.
  processes_.resize(options.processes);
  for (size_t i = 0; i < processes_.size(); ++i) {
    if (!processes_[i].Start({binary_, "-c", path}, "", LogPath(i), options.env, dir_)) {
      return AssertionFailure() << "ostrel " << i << " could not be started";
    }
  }
  // Waiting begins only after all processes are launched, so they start side by side; each then
  // gets up to ten seconds of its own.
  for (size_t i = 0; i < processes_.size(); ++i) {
    if (!WaitUntil([&] { return Log(i).find("服务启动") != std::string::npos; },
                   std::chrono::seconds(10))) {
      return AssertionFailure() << "ostrel " << i << " did not say it started:\n" << Log(i);
    }
  }
  return AssertionSuccess();
}

int ServiceStack::StopOstrel(std::chrono::milliseconds bound, size_t i) {
  ChildProcess& p = process(i);
  p.Signal(SIGTERM);
  const int status = p.Wait(bound);
  // Death by a signal also gives -1, so a caller sees an exit code only when the process ended by
  // itself.
  if (status == -1 || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

int64_t ServiceStack::EnqueueTask(const json& task, const std::string& variables, int32_t retries) {
  // The task is serialized twice, because config holds JSON text and not an object: {"a":1}
  // travels as {"config":"{\"a\":1}"}.
  return gateway_.EnqueueJob(kJobType, json{{"config", task.dump()}}.dump(), variables, retries);
}

std::vector<devgateway::FailedJob> ServiceStack::FailuresOf(int64_t key) const {
  std::vector<devgateway::FailedJob> out;
  for (const auto& f : gateway_.Failed()) {
    if (f.Key == key) out.push_back(f);
  }
  return out;
}

bool ServiceStack::IsCompleted(int64_t key) const {
  const auto completed = gateway_.Completed();
  return std::any_of(completed.begin(), completed.end(),
                     [key](const devgateway::CompletedJob& c) { return c.Key == key; });
}

std::string ServiceStack::Log(size_t i) const { return ReadFile(LogPath(i)); }

std::string ServiceStack::LogPath(size_t i) const {
  return dir_ + "/ostrel" + std::to_string(i) + ".err";
}

}  // namespace ostrel::testing
