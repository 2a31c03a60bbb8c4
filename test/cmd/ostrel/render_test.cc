// `ostrel render` against the service itself: the sample jobs of `make run` render to exactly what
// a subscriber receives when the service handles them, a failing header prints exactly the failure
// message the gateway records, and the rest of the command (lookups without a configuration,
// secrets, --check, --connect) as a modeler meets it. Real broker, Redis and development gateway.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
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
using ::testing::Not;
using ::testing::StartsWith;

const std::string kSampleBroker = "tcp://127.0.0.1:21883";  // etc/dev-jobs.json's

struct Rendered {
  int status = -1;
  std::string out;
  std::string err;
  json report() const { return json::parse(out); }
};

class Render : public ::testing::Test {
 protected:
  // Runs `ostrel render` with args after the subcommand, in the stack's directory.
  Rendered Run(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
    std::vector<std::string> argv{OSTREL_BINARY, "render"};
    argv.insert(argv.end(), args.begin(), args.end());
    const std::string tag = stack_.dir() + "/render" + std::to_string(++runs_);
    ChildProcess p;
    EXPECT_TRUE(p.Start(argv, tag + ".out", tag + ".err", env, stack_.dir()));
    const int status = p.Wait(30s);
    EXPECT_NE(status, -1) << "render did not end";
    Rendered r;
    if (status != -1 && WIFEXITED(status)) r.status = WEXITSTATUS(status);
    r.out = ReadFile(tag + ".out");
    r.err = ReadFile(tag + ".err");
    return r;
  }
  Rendered RunJson(const std::string& header, const std::string& variables) {
    return Run({"--header", header, "--variables", variables, "--format", "json"});
  }

  ServiceStack stack_{OSTREL_BINARY};
  int runs_ = 0;
};

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

TEST_F(Render, TheSampleJobsRenderToTheBytesTheServicePublishes) {
  ASSERT_TRUE(stack_.StartPeers());
  ASSERT_TRUE(stack_.StartGateway());
  TestSubscriber sub(stack_.broker().port(), "ostrel/#", 5);
  ASSERT_TRUE(sub.ok());
  ASSERT_TRUE(stack_.StartOstrel());

  std::ifstream file(std::string(OSTREL_SOURCE_DIR) + "/etc/dev-jobs.json");
  const json jobs = json::parse(file);
  ASSERT_GE(jobs.size(), 6u);
  struct Expected {
    json before, after;  // rendered just before and just after the service handled the job
  };
  std::map<std::string, Expected> byTopic;
  std::vector<int64_t> keys;
  for (const json& job : jobs) {
    const std::string header = Replace(job["customHeaders"]["config"].get<std::string>(),
                                       kSampleBroker, stack_.broker().url());
    const std::string variables = job["variables"].dump();
    const Rendered before = RunJson(header, variables);
    ASSERT_EQ(before.status, 0) << before.out << before.err;
    const std::string topic = before.report()["topic"];
    byTopic[topic].before = before.report();
    keys.push_back(stack_.gateway().EnqueueJob(ServiceStack::kJobType,
                                               json{{"config", header}}.dump(), variables, 3));
    ASSERT_TRUE(sub.WaitFor(keys.size(), 20s)) << stack_.Log();
    const Rendered after = RunJson(header, variables);
    ASSERT_EQ(after.status, 0) << after.out << after.err;
    byTopic[topic].after = after.report();
  }
  ASSERT_TRUE(WaitUntil([&] { return stack_.gateway().Completed().size() == keys.size(); }, 20s))
      << stack_.Log();
  EXPECT_TRUE(stack_.gateway().Failed().empty());

  ASSERT_EQ(sub.Messages().size(), jobs.size());
  for (const TestSubscriber::Message& m : sub.Messages()) {
    SCOPED_TRACE(m.topic);
    ASSERT_EQ(byTopic.count(m.topic), 1u);
    const Expected& e = byTopic[m.topic];
    // A time lookup may see the clock tick between the renders and the publication: the payload
    // is one of the two renders, byte for byte; without one the two are the same.
    EXPECT_THAT((std::set<std::string>{e.before["payload"], e.after["payload"]}),
                ::testing::Contains(m.payload));
    const json& r = e.before;
    EXPECT_EQ(r["payloadBytes"], m.payload.size());
    EXPECT_EQ(r["broker"], stack_.broker().url());
    EXPECT_EQ(r["qos"], m.qos);
    EXPECT_EQ(r["retain"], m.retain);
    if (r["protocolVersion"] != 5) {
      EXPECT_FALSE(r.contains("properties"));
      EXPECT_TRUE(m.userProperties.empty());
      continue;
    }
    const json& props = r["properties"];
    ASSERT_EQ(props.contains("messageExpiry"), m.messageExpiry.has_value());
    if (m.messageExpiry) {  // the broker counts down what it held
      EXPECT_LE(*m.messageExpiry, props["messageExpiry"].get<uint32_t>());
      EXPECT_GT(*m.messageExpiry + 5, props["messageExpiry"].get<uint32_t>());
    }
    EXPECT_EQ(props.value("contentType", json()), m.contentType ? json(*m.contentType) : json());
    // The job's identity first, then the task's own properties.
    std::vector<std::pair<std::string, std::string>> expected;
    const json& fromJob = props["fromTheJob"];
    ASSERT_LE(fromJob.size(), m.userProperties.size());
    for (size_t i = 0; i < fromJob.size(); ++i) {
      EXPECT_EQ(fromJob[i], m.userProperties[i].first);
      expected.push_back(m.userProperties[i]);
    }
    for (const json& u : props["userProperties"]) expected.emplace_back(u[0], u[1]);
    EXPECT_EQ(expected, m.userProperties);
  }
  EXPECT_EQ(stack_.StopOstrel(), 0);
}

TEST_F(Render, AFailingHeaderPrintsTheMessageTheEngineGets) {
  ASSERT_TRUE(stack_.StartPeers());
  ASSERT_TRUE(stack_.StartGateway());
  ASSERT_TRUE(stack_.StartOstrel());
  const std::string url = stack_.broker().url();
  const std::string vars = R"({"#project":"demo","line":"A","pct":"100%d"})";
  const struct {
    std::string header;
    std::string variables;
  } cases[] = {
      {R"({"url":")" + url + R"(","topic":"t","template":"${nosuch} at ${pct}"})", vars},
      {R"({"url":")" + url + R"(","topic":"t/${pct}","qos":7})", vars},
      {R"({"url":")" + url +
           R"(","topic":"t","template":"<js>throw new Error('no ' + ${line})</js>"})",
       vars},
      {R"({"url":")" + url + R"(","topic":"t","messageExpiry":60})", vars},
      {R"({"url":")" + url + R"(","topic":"t","timeout":"soon"})", vars},
      {R"({"url":")" + url + R"(","topic":"t"})", R"({"line":"A"})"},
      {R"({"url": )", vars},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    const Rendered r = Run({"--header", c.header, "--variables", c.variables});
    EXPECT_EQ(r.status, 1);
    const int64_t key = stack_.gateway().EnqueueJob(
        ServiceStack::kJobType, json{{"config", c.header}}.dump(), c.variables, 1);
    ASSERT_TRUE(WaitUntil([&] { return !stack_.FailuresOf(key).empty(); }, 20s)) << stack_.Log();
    const std::string failure = stack_.FailuresOf(key)[0].ErrorMessage;
    EXPECT_EQ(r.out, failure + "\n");
    const Rendered j = Run({"--header", c.header, "--variables", c.variables, "--format", "json"});
    EXPECT_EQ(j.status, 1);
    EXPECT_EQ(j.report(), (json{{"failMessage", failure}}));
  }
  EXPECT_EQ(stack_.StopOstrel(), 0);
}

TEST_F(Render, APlatformLookupWithoutAConfigurationSaysItNeedsOne) {
  const std::string header =
      R"({"url":"tcp://127.0.0.1:1","topic":"t","template":"${#$dev.name} at ${#$time,date}"})";
  const std::string vars = R"({"#project":"demo","#$dev":{"id":"a7","_tableName":"node"}})";
  const Rendered r = Run({"--header", header, "--variables", vars});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            "变量替换错误,替换模版[${#$dev.name} at ${#$time,date}]数据错误,项目[demo]变量[#$dev."
            "name]查询数据错误,a platform lookup needs the configuration's Redis and API settings: "
            "ostrel render -c <file>\n");
  // The clock and the reference's own id need no platform.
  const std::string local_header =
      R"({"url":"tcp://127.0.0.1:1","topic":"t","template":"${#$dev.uid} ${#$time,date}"})";
  const Rendered local = Run({"--header", local_header, "--variables", vars, "--format", "json"});
  ASSERT_EQ(local.status, 0) << local.out << local.err;
  EXPECT_THAT(local.report()["payload"].get<std::string>(),
              ::testing::MatchesRegex("a7 [0-9]{4}-[0-9]{2}-[0-9]{2}"));
}

TEST_F(Render, SecretsFromTheConfigurationAreFilledInAndShownMasked) {
  const std::string config = stack_.dir() + "/render.yaml";
  WriteFile(config, "Secrets:\n  EnvPrefix: RENDER_SECRET_\nRedis:\n  Addrs: [127.0.0.1:" +
                        std::to_string(FreePort()) + "]\n");
  const std::string header =
      R"({"url":"tcp://u:{{secrets.PW}}@127.0.0.1:1883","topic":"t/{{secrets.PW}}",)"
      R"("password":"{{secrets.PW}}","template":"pw={{secrets.PW}}"})";
  const std::vector<std::string> env = {"RENDER_SECRET_PW=hunter2"};
  const Rendered r =
      Run({"--header", header, "--variables", R"({"#project":"demo"})", "-c", config}, env);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.out + r.err, Not(HasSubstr("hunter2")));
  EXPECT_THAT(r.out, HasSubstr("broker     tcp://u:xxxxx@127.0.0.1:1883\n"));
  EXPECT_THAT(r.out, HasSubstr("topic      \"t/***\"\n"));
  EXPECT_THAT(r.out, HasSubstr("payload    6 bytes \"pw=***\" (secret values shown as ***)\n"));
  // Without the configuration the reference is an ordinary variable path, which is missing.
  const Rendered bare = Run({"--header", header, "--variables", R"({"#project":"demo"})"}, env);
  EXPECT_EQ(bare.status, 1);
  EXPECT_THAT(bare.out, StartsWith("变量替换错误,"));
}

TEST_F(Render, CheckNamesEveryUnknownKeyAndRendersAnyway) {
  const std::string header =
      R"({"url":"tcp://127.0.0.1:1","Topic":"t","tempalte":"x","qso":1,"template":"y"})";
  const Rendered r = Run({"--header", header, "--variables", "{}", "--check"});
  EXPECT_EQ(r.status, 1) << "no #project: the job fails";
  const Rendered ok = Run({"--header", header, "--variables", R"({"#project":"p"})", "--check"});
  EXPECT_EQ(ok.status, 0) << ok.out << ok.err;
  EXPECT_EQ(ok.err,
            "warning: unknown key \"qso\" is ignored\n"
            "warning: unknown key \"tempalte\" is ignored\n");
  EXPECT_THAT(ok.out, HasSubstr("payload    1 byte \"y\"\n"));
  EXPECT_EQ(r.err, ok.err) << "a failing job still gets its warnings";
  const Rendered j = Run(
      {"--header", header, "--variables", R"({"#project":"p"})", "--check", "--format", "json"});
  EXPECT_EQ(j.status, 0);
  EXPECT_EQ(j.report()["warnings"],
            json::array({"unknown key \"qso\" is ignored", "unknown key \"tempalte\" is ignored"}));
  EXPECT_EQ(j.report()["invalid"], json::array());
  // Without --check the same header renders without a word about its keys.
  EXPECT_EQ(Run({"--header", header, "--variables", R"({"#project":"p"})"}).err, "");
}

TEST_F(Render, TheElementTemplatesSkeletonRendersCleanly) {
  std::ifstream file(std::string(OSTREL_SOURCE_DIR) +
                     "/packaging/element-templates/ostrel-mqtt.json");
  const json tmpl = json::parse(file);
  std::string header;
  for (const json& p : tmpl["properties"]) {
    if (p["binding"]["type"] == "zeebe:taskHeader" && p["binding"]["key"] == "config") {
      header = p["value"];
    }
  }
  ASSERT_FALSE(header.empty());
  const Rendered r = Run({"--header", header, "--variables",
                          R"({"#project":"demo","line":"A","temperature":21.5})", "--check"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_THAT(r.out, HasSubstr("topic      \"plant/A/status\"\n"));
}

TEST_F(Render, ConnectChecksTheBrokerAndPublishesNothing) {
  MosquittoBroker broker;
  ASSERT_TRUE(broker.AddUser("alice", "wonder"));
  ASSERT_TRUE(broker.Start());
  TestSubscriber sub(broker.port(), "#", 4, "alice", "wonder");
  ASSERT_TRUE(sub.ok());
  const auto header = [&](const std::string& password, int port) {
    return R"({"url":"tcp://alice:)" + password + "@127.0.0.1:" + std::to_string(port) +
           R"(","topic":"c","qos":1,"template":"never"})";
  };
  const std::string vars = R"({"#project":"demo"})";
  const Rendered ok =
      Run({"--header", header("wonder", broker.port()), "--variables", vars, "--connect"});
  EXPECT_EQ(ok.status, 0) << ok.out << ok.err;
  EXPECT_THAT(ok.out, HasSubstr("connect    ok: connected and disconnected, nothing published\n"));
  EXPECT_THAT(ok.out, HasSubstr("broker     tcp://alice:xxxxx@127.0.0.1:"));
  const Rendered refused =
      Run({"--header", header("wrong", broker.port()), "--variables", vars, "--connect"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_THAT(refused.out, StartsWith("处理结果错误,初始化消息队列客户端: "));
  EXPECT_THAT(refused.out, Not(HasSubstr("wrong")));
  const Rendered down =
      Run({"--header", header("wonder", FreePort()), "--variables", vars, "--connect"});
  EXPECT_EQ(down.status, 1);
  EXPECT_THAT(down.out, StartsWith("处理结果错误,初始化消息队列客户端: "));
  // A marker published after the renders is the first and only message the subscriber gets.
  ChildProcess pub;
  ASSERT_TRUE(pub.Start({"mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(broker.port()),
                         "-u", "alice", "-P", "wonder", "-q", "1", "-t", "c", "-m", "marker"}));
  EXPECT_EQ(pub.Wait(10s), 0);
  ASSERT_TRUE(sub.WaitFor(1, 10s));
  ASSERT_EQ(sub.Messages().size(), 1u);
  EXPECT_EQ(sub.Messages()[0].payload, "marker");
}

}  // namespace
}  // namespace ostrel::testing
