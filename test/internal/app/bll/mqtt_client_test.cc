// The publish callback, the connection pool and the idle sweep against real mosquitto brokers.
#include "internal/app/bll/mqtt_client.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "service/init/mqtt/connection.h"
#include "service/logger/logger.h"
#include "service/util/clock/clock.h"
#include "service/util/json/json.h"
#include "test/internal/app/bll/test_subscriber.h"
#include "test/support/captured_log.h"
#include "test/support/mosquitto_broker.h"
#include "test/support/mqtt_proxy.h"
#include "test/support/process.h"
#include "test/support/test_ca.h"

namespace ostrel::app::bll {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::HasSubstr;
using testing::MosquittoBroker;
using ::testing::Not;
using ::testing::StartsWith;
using testing::TestSubscriber;

util::json::Value Parse(const std::string& text) {
  util::json::Value v;
  Error err = util::json::Unmarshal(text, v);
  EXPECT_FALSE(err) << err.Text();
  return v;
}

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// A TCP socket listening on a free loopback port with the backlog given, and its address; a
// negative descriptor when one of the steps failed.
struct Listener {
  int fd = -1;
  sockaddr_in addr{};
};
Listener ListenOnLoopback(int backlog) {
  Listener l;
  l.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (l.fd < 0) return l;
  l.addr.sin_family = AF_INET;
  l.addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof l.addr;
  if (::bind(l.fd, reinterpret_cast<sockaddr*>(&l.addr), len) != 0 ||
      ::listen(l.fd, backlog) != 0 ||
      ::getsockname(l.fd, reinterpret_cast<sockaddr*>(&l.addr), &len) != 0) {
    ::close(l.fd);
    l.fd = -1;
  }
  return l;
}

class MqttClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    shared_ = new MosquittoBroker;
    ASSERT_TRUE(shared_->Start());
  }
  static void TearDownTestSuite() {
    delete shared_;
    shared_ = nullptr;
  }

  void SetUp() override {
    logger::SetOutput(logs_);
    logger::SetLevel(logger::kDebug);
  }
  void TearDown() override { logger::SetOutput(logger::Stderr()); }

  // A task for url with the given extra members (a JSON object text).
  util::json::Value Task(const std::string& url, const std::string& members) {
    util::json::Value task = Parse(members);
    task["url"] = url;
    return task;
  }
  Error Publish(const util::json::Value& task) {
    auto r = client_->publish("project", task);
    if (!r.ok()) return r.error();
    EXPECT_FALSE(r->has_value()) << "the publish callback returns no output";
    return {};
  }

  static MosquittoBroker* shared_;
  std::shared_ptr<testing::CapturedLines> logs_ = std::make_shared<testing::CapturedLines>();
  const util::clock::TimePoint t0_ = util::clock::TimePoint(seconds(1'800'000'000));
  util::clock::ManualClock clock_{t0_};
  std::unique_ptr<MqttClient> client_ =
      std::make_unique<MqttClient>(nullptr, nullptr, nullptr, nullptr, "mqtt", clock_);
};

MosquittoBroker* MqttClientTest::shared_ = nullptr;

TEST(IdleSweepSchedule, IdleSweepIsADurationOfAtLeastOneSecond) {
  const std::pair<std::string, std::string> cases[] = {
      {"60s", "@every 60s"},
      {"1s", "@every 1s"},
      {"1m30s", "@every 1m30s"},
      {"999ms", "error: MQTT.IdleSweep: \"999ms\" is shorter than 1s"},
      {"0s", "error: MQTT.IdleSweep: \"0s\" is shorter than 1s"},
      {"-5s", "error: MQTT.IdleSweep: \"-5s\" is shorter than 1s"},
  };
  for (const auto& [text, want] : cases) {
    auto schedule = IdleSweepSchedule(text);
    EXPECT_EQ(schedule.ok() ? *schedule : "error: " + schedule.error().Text(), want) << text;
  }
  auto bad = IdleSweepSchedule("soon");
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().Text().starts_with("MQTT.IdleSweep: ")) << bad.error().Text();
  EXPECT_NE(bad.error().Text().find("soon"), std::string::npos) << bad.error().Text();
}

TEST_F(MqttClientTest, PublishesThePrintFormOfEachTemplateKind) {
  TestSubscriber sub(shared_->port(), "kinds/#");
  ASSERT_TRUE(sub.ok());
  const std::pair<std::string, std::string> cases[] = {
      {R"({"template": "hello"})", "hello"}, {R"({"template": 42})", "42"},
      {R"({"template": true})", "true"},     {R"({"template": {"t": 21.5}})", "map[t:21.5]"},
      {R"({"template": null})", "<nil>"},    {R"({})", "<nil>"},
  };
  std::map<std::string, std::string> want;
  for (size_t i = 0; i < std::size(cases); ++i) {
    util::json::Value task = Task(shared_->url(), cases[i].first);
    task["topic"] = "kinds/" + std::to_string(i);
    ASSERT_FALSE(Publish(task)) << cases[i].first;
    want[task["topic"].get<std::string>()] = cases[i].second;
  }
  ASSERT_TRUE(sub.WaitFor(std::size(cases)));
  std::map<std::string, std::string> got;
  for (const auto& m : sub.Messages()) got[m.topic] = m.payload;
  EXPECT_EQ(got, want);
  EXPECT_EQ(client_->pool().Size(), 1u) << "one URL, one connection";
}

TEST_F(MqttClientTest, TaskWithOnlyUrlTopicAndTemplateUsesTheDefaults) {
  MosquittoBroker broker;  // its own, so that its log holds only this test's connections
  ASSERT_TRUE(broker.Start());
  TestSubscriber sub(broker.port(), "defaults/#");
  ASSERT_TRUE(sub.ok());
  const std::string port = std::to_string(broker.port());
  // Every form of address the tasks may write reaches the same broker.
  const std::string urls[] = {":" + port, "127.0.0.1:" + port, "mqtt://127.0.0.1:" + port,
                              "tcp://127.0.0.1:" + port};
  for (const auto& url : urls) {
    ASSERT_FALSE(Publish(Task(url, R"({"topic": "defaults/t", "template": "x"})"))) << url;
    auto idle = client_->pool().IdleRecord(MakePoolKey(url, "", ""));
    ASSERT_TRUE(idle.has_value()) << url;
    EXPECT_EQ(idle->Len, 300u);
    EXPECT_EQ(idle->EndTime, t0_ + seconds(300));
  }
  ASSERT_TRUE(sub.WaitFor(std::size(urls)));
  // Each connection: a random version 4 UUID as client id, MQTT 3.1.1 ("p2"), clean session,
  // keep-alive 60 s.
  const std::regex connected(
      "New client connected from 127\\.0\\.0\\.1:[0-9]+ as "
      "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12} \\(p2, c1, k60\\)");
  const std::string log = broker.Log();
  EXPECT_EQ(std::distance(std::sregex_iterator(log.begin(), log.end(), connected),
                          std::sregex_iterator()),
            static_cast<long>(std::size(urls)))
      << log;
}

TEST_F(MqttClientTest, ConversionErrorsFailBeforeConnecting) {
  const char* cases[] = {R"({"timeout": "30"})", R"({"idle": -1})", R"({"idle": 1.5})",
                         R"({"qos": 256})", R"({"topic": 5})"};
  for (const char* members : cases) {
    auto r = client_->publish("p", Task(shared_->url(), members));
    ASSERT_FALSE(r.ok()) << members;
    EXPECT_THAT(r.error().Text(), StartsWith("转换格式错误: ")) << members;
  }
  EXPECT_EQ(client_->pool().Size(), 0u);
  EXPECT_FALSE(client_->pool().IdleRecord(MakePoolKey(shared_->url(), "", "")).has_value());
}

TEST_F(MqttClientTest, ClosedPooledConnectionFailsTheJobWithoutPublishing) {
  TestSubscriber sub(shared_->port(), "closed/#");
  ASSERT_TRUE(sub.ok());
  const util::json::Value task =
      Task(shared_->url(), R"({"topic": "closed/t", "template": "one"})");
  ASSERT_FALSE(Publish(task));
  auto conn = client_->pool().Pooled(MakePoolKey(shared_->url(), "", ""));
  ASSERT_NE(conn, nullptr);
  conn->Disconnect(MqttPool::kQuiesce);  // as at shutdown: the entry stays

  Error err = Publish(task);
  EXPECT_EQ(err.Text(), "发送数据请求错误: connection to " + shared_->url() + " is not open");
  EXPECT_THAT(logs_->Text(),
              HasSubstr(shared_->url() + " 状态: false ,topic: closed/t, 数据: one"));
  ASSERT_TRUE(sub.WaitFor(1));
  TestSubscriber late(shared_->port(), "closed/#");  // a round trip through the broker
  EXPECT_EQ(sub.Messages().size(), 1u);
}

TEST_F(MqttClientTest, PublicationsBreakingMqttsStringRulesFailWithTheirReason) {
  TestSubscriber sub(shared_->port(), "#");
  ASSERT_TRUE(sub.ok());
  const std::string nul("\0", 1);
  const std::string long_text(65536, 'a');
  struct Case {
    std::string field;
    std::string value;
    std::string error;
  };
  // Malformed UTF-8 cannot come this way: the task's JSON round trip replaces it (see the rules'
  // own tests).
  const Case cases[] = {
      {"topic", "nul/a" + nul + "b", "发送数据请求错误: topic contains a NUL character"},
      {"topic", "", "发送数据请求错误: topic is empty"},
      {"topic", "a/+/b", "发送数据请求错误: topic contains the wildcard +"},
      {"topic", "a/#", "发送数据请求错误: topic contains the wildcard #"},
      {"topic", "ctl/\x01", "发送数据请求错误: topic contains the control character U+0001"},
      {"topic", long_text, "发送数据请求错误: topic is longer than 65535 bytes"},
      {"qos", "3", "发送数据请求错误: qos 3 is not 0, 1 or 2"},
      {"clientid", "id" + nul + "x",
       "初始化消息队列客户端: connect URL: client id contains a NUL character"},
      {"username", "u" + nul + "x",
       "初始化消息队列客户端: connect URL: user name contains a NUL character"},
      {"password", "p" + nul + "x",
       "初始化消息队列客户端: connect URL: password contains a NUL character"},
  };
  for (const auto& c : cases) {
    util::json::Value task = Task(shared_->url(), R"({"topic": "rules/t", "username": "u"})");
    if (c.field == "qos") {
      task["qos"] = std::stoi(c.value);
    } else {
      task[c.field] = c.value;
    }
    std::string want = c.error;
    if (auto at = want.find("URL"); at != std::string::npos) want.replace(at, 3, shared_->url());
    EXPECT_EQ(Publish(task).Text(), want) << c.field << " " << c.error;
  }
  // Nothing went out under another topic or identity.
  ASSERT_FALSE(Publish(Task(shared_->url(), R"({"topic": "rules/end"})")));
  ASSERT_TRUE(sub.WaitFor(1));
  ASSERT_EQ(sub.Messages().size(), 1u) << sub.Messages()[0].topic;
  EXPECT_EQ(sub.Messages()[0].topic, "rules/end");
}

TEST_F(MqttClientTest, FixedClientIdsArePartOfTheKey) {
  MosquittoBroker broker;
  ASSERT_TRUE(broker.Start());
  // Each fixed id connects as itself; tasks without one share a connection.
  for (const char* members :
       {R"({"topic": "id/t", "clientid": "task-a"})", R"({"topic": "id/t", "clientid": "task-b"})",
        R"({"topic": "id/t", "clientid": "task-a"})", R"({"topic": "id/t"})",
        R"({"topic": "id/t"})"}) {
    ASSERT_FALSE(Publish(Task(broker.url(), members))) << members;
  }
  const std::string log = broker.Log();
  EXPECT_EQ(Count(log, " as task-a "), 1u) << log;
  EXPECT_EQ(Count(log, " as task-b "), 1u) << log;
  EXPECT_EQ(Count(log, "New client connected"), 3u) << log;
  EXPECT_EQ(client_->pool().Size(), 3u);
}

TEST_F(MqttClientTest, UnacknowledgedPublicationFailsAfterTheTimeoutAndDropsTheConnection) {
  testing::MqttProxy proxy(shared_->port());
  ASSERT_TRUE(proxy.Start());
  const PoolKey key = MakePoolKey(proxy.url(), "", "");
  ASSERT_FALSE(Publish(Task(proxy.url(), R"({"topic": "ack/t", "qos": 1, "timeout": 1})")));
  std::weak_ptr<init::mqtt::MqttConnection> conn = client_->pool().Pooled(key);
  ASSERT_FALSE(conn.expired());

  proxy.SwallowPubacks(true);
  std::atomic<bool> done{false};
  Error err;
  const auto started = std::chrono::steady_clock::now();
  std::thread job([&] {
    err = Publish(Task(proxy.url(), R"({"topic": "ack/t", "qos": 1, "timeout": 1})"));
    done = true;
  });
  const bool returned = testing::WaitUntil([&] { return done.load(); }, seconds(5));
  const auto took = std::chrono::steady_clock::now() - started;
  if (!returned) proxy.ResetClients();  // ends the wait so that the test can go on
  job.join();
  ASSERT_TRUE(returned) << "the publication still waits for its acknowledgement";
  EXPECT_GE(took, seconds(1));
  EXPECT_EQ(err.Text(), "发送数据请求错误: no acknowledgement from the broker within 1s");
  EXPECT_EQ(proxy.swallowed(), 1);
  EXPECT_EQ(client_->pool().Pooled(key), nullptr) << "a broker that does not answer is dropped";
  EXPECT_TRUE(testing::WaitUntil([&] { return conn.expired(); }, seconds(5)));
}

TEST_F(MqttClientTest, ADeadBrokerDoesNotHoldUpJobsWaitingForItsConnection) {
  // Jobs for a broker that never answers CONNECT wait for the one attempt under way and fail
  // with it, instead of each trying again after the previous one.
  MosquittoBroker broker;
  ASSERT_TRUE(broker.Start());
  broker.Pause();
  constexpr int kJobs = 4;
  std::vector<Error> errs(kJobs);
  std::vector<std::thread> jobs;
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < kJobs; ++i) {
    jobs.emplace_back(
        [&, i] { errs[i] = Publish(Task(broker.url(), R"({"topic": "t", "timeout": 1})")); });
  }
  for (auto& j : jobs) j.join();
  const auto took = std::chrono::steady_clock::now() - started;
  for (const auto& err : errs) {
    EXPECT_EQ(err.Text(), "初始化消息队列客户端: connect " + broker.url() +
                              ": no answer from the broker within 1s");
  }
  EXPECT_LT(took, milliseconds(1900)) << "the jobs connected one after the other";
  broker.Resume();
}

TEST_F(MqttClientTest, SecureSchemesCheckTheBrokersCertificate) {
  MosquittoBroker broker;
  ASSERT_TRUE(broker.UseSelfSignedTls());
  ASSERT_TRUE(broker.Start());
  const std::string port = std::to_string(broker.port());
  for (const std::string scheme : {"ssl", "mqtts"}) {
    Error err =
        Publish(Task(scheme + "://127.0.0.1:" + port, R"({"topic": "tls/t", "timeout": 5})"));
    EXPECT_THAT(err.Text(), StartsWith("初始化消息队列客户端: connect " + scheme + "://"));
    EXPECT_THAT(err.Text(), HasSubstr("certificate verify failed"));
  }
  EXPECT_EQ(client_->pool().Size(), 0u);
}

TEST_F(MqttClientTest, SecureSchemesPublishToABrokerTheSystemTrusts) {
  MosquittoBroker broker;
  ASSERT_TRUE(broker.UseSelfSignedTls());
  ASSERT_TRUE(broker.Start());
  // OpenSSL's default trust store honours SSL_CERT_FILE: the broker's certificate joins it.
  ::setenv("SSL_CERT_FILE", broker.certificate().c_str(), 1);
  const std::string url = "mqtts://127.0.0.1:" + std::to_string(broker.port());
  // QoS 1 returns only once the broker has acknowledged over the encrypted connection.
  for (const char* members : {R"({"topic": "tls/t", "qos": 1, "timeout": 5})",
                              R"({"topic": "tls/t", "qos": 0, "timeout": 5})",
                              R"({"topic": "tls/t", "qos": 1, "timeout": 5})"}) {
    Error err = Publish(Task(url, members));
    EXPECT_FALSE(err) << members << ": " << err.Text();
  }
  ::unsetenv("SSL_CERT_FILE");
  EXPECT_EQ(client_->pool().Size(), 1u);
}

TEST_F(MqttClientTest, TlsBrokerWithAPrivateCaTakesTheWorkersClientCertificate) {
  testing::TestCa ca;
  ASSERT_TRUE(ca.Make());
  MosquittoBroker broker;
  broker.UseTls(ca.server_cert(), ca.server_key(), ca.ca());
  ASSERT_TRUE(broker.Start());
  const std::string url = "mqtts://127.0.0.1:" + std::to_string(broker.port());
  const struct {
    const char* name;
    config::Mqtt settings;
    const char* error;  // empty: published
  } cases[] = {
      {"private CA and client certificate", {ca.ca(), ca.client_cert(), ca.client_key(), ""}, ""},
      {"no client certificate", {ca.ca(), "", "", ""}, "初始化消息队列客户端: connect mqtts://"},
      {"no private CA",
       {"", ca.client_cert(), ca.client_key(), ""},
       "初始化消息队列客户端: connect mqtts://"},
      {"certificate without its key",
       {ca.ca(), ca.client_cert(), "", ""},
       "needs both its certificate and key file"},
      {"unreadable CA file", {ca.dir() + "/absent.pem", "", "", ""}, "/absent.pem: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MqttClient client(nullptr, nullptr, nullptr, nullptr, "mqtt", clock_, c.settings);
    auto r = client.publish("project", Task(url, R"({"topic": "mtls/t", "qos": 1, "timeout": 5})"));
    const PoolKey key =
        MakePoolKey(url, "", "", "", {c.settings.CAFile, c.settings.CertFile, c.settings.KeyFile});
    if (*c.error == '\0') {
      EXPECT_TRUE(r.ok()) << r.error().Text();
      EXPECT_NE(client.pool().Pooled(key), nullptr) << "the files are part of the key";
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_THAT(r.error().Text(), HasSubstr(c.error));
      EXPECT_EQ(client.pool().Size(), 0u);
    }
  }
}

// A TLS listener that records the ALPN protocols a client offers, then ends the connection.
TEST_F(MqttClientTest, TlsBrokersAreOfferedTheAlpnProtocol) {
  testing::TestCa ca;
  ASSERT_TRUE(ca.Make());
  const Listener listening = ListenOnLoopback(4);
  const int listener = listening.fd;
  const sockaddr_in addr = listening.addr;
  ASSERT_GE(listener, 0);
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_server_method()),
                                                        SSL_CTX_free);
  ASSERT_EQ(SSL_CTX_use_certificate_chain_file(ctx.get(), ca.server_cert().c_str()), 1);
  ASSERT_EQ(SSL_CTX_use_PrivateKey_file(ctx.get(), ca.server_key().c_str(), SSL_FILETYPE_PEM), 1);
  std::optional<std::string> offered;  // the client's list in wire form; none without ALPN
  SSL_CTX_set_alpn_select_cb(
      ctx.get(),
      [](SSL*, const unsigned char**, unsigned char*, const unsigned char* in, unsigned int inlen,
         void* seen) {
        *static_cast<std::optional<std::string>*>(seen) =
            std::string(reinterpret_cast<const char*>(in), inlen);
        return SSL_TLSEXT_ERR_NOACK;
      },
      &offered);
  const std::string url = "mqtts://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"x-amzn-mqtt-ca", std::string("\x0e") + "x-amzn-mqtt-ca"},  // its length, then the name
      {"", std::nullopt},
  };
  for (const auto& [alpn, want] : cases) {
    offered.reset();
    std::thread broker([&] {
      pollfd pfd{listener, POLLIN, 0};
      if (::poll(&pfd, 1, 5000) != 1) return;
      const int fd = ::accept(listener, nullptr, nullptr);
      SSL* ssl = SSL_new(ctx.get());
      SSL_set_fd(ssl, fd);
      SSL_accept(ssl);  // no CONNACK follows: the client's attempt fails
      SSL_free(ssl);
      ::close(fd);
    });
    config::Mqtt settings;
    settings.CAFile = ca.ca();
    settings.ALPN = alpn;
    MqttClient client(nullptr, nullptr, nullptr, nullptr, "mqtt", clock_, settings);
    auto r = client.publish("p", Task(url, R"({"topic": "alpn/t", "timeout": 5})"));
    broker.join();
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error().Text(), StartsWith("初始化消息队列客户端: connect " + url));
    EXPECT_EQ(offered, want) << alpn;
  }
  ::close(listener);
}

TEST_F(MqttClientTest, RetainedPublicationReachesASubscriberThatComesLater) {
  MosquittoBroker broker;
  ASSERT_TRUE(broker.Start());
  ASSERT_FALSE(Publish(Task(
      broker.url(), R"({"topic": "retain/on", "qos": 1, "retain": true, "template": "kept"})")));
  ASSERT_FALSE(Publish(Task(
      broker.url(), R"({"topic": "retain/off", "qos": 1, "retain": false, "template": "x"})")));
  ASSERT_FALSE(
      Publish(Task(broker.url(), R"({"topic": "retain/default", "qos": 1, "template": "y"})")));
  TestSubscriber later(broker.port(), "retain/#");
  ASSERT_TRUE(later.ok());
  // A publication after the subscription marks the end of what the broker held.
  ASSERT_FALSE(
      Publish(Task(broker.url(), R"({"topic": "retain/marker", "qos": 1, "template": "m"})")));
  ASSERT_TRUE(later.WaitFor(2));
  const auto got = later.Messages();
  ASSERT_EQ(got.size(), 2u) << got.back().topic;
  EXPECT_EQ(got[0].topic, "retain/on");
  EXPECT_EQ(got[0].payload, "kept");
  EXPECT_TRUE(got[0].retain);
  EXPECT_EQ(got[1].topic, "retain/marker");
  EXPECT_FALSE(got[1].retain);
}

TEST_F(MqttClientTest, AClientIdSharedWithAnotherClientIsWarnedOfOnce) {
  MosquittoBroker broker;
  ASSERT_TRUE(broker.Start());
  // Two workers with the same task: each connection ends the other's session.
  const auto run = [&](const config::Mqtt& a_settings, const config::Mqtt& b_settings,
                       bool shared) {
    MqttClient a(nullptr, nullptr, nullptr, nullptr, "mqtt", clock_, a_settings);
    MqttClient b(nullptr, nullptr, nullptr, nullptr, "mqtt", clock_, b_settings);
    const util::json::Value task =
        Task(broker.url(), R"({"topic": "shared/t", "qos": 1, "clientid": "line-7"})");
    for (int round = 0; round < 6; ++round) {
      for (MqttClient* c : {&a, &b}) {
        MqttClient* other = c == &a ? &b : &a;
        auto r = c->publish("project", task);
        ASSERT_TRUE(r.ok()) << round << ": " << r.error().Text();
        if (shared) {
          ASSERT_TRUE(testing::WaitUntil([&] { return other->pool().Size() == 0; }, seconds(5)))
              << "the broker kept both sessions of one client id";
        }
      }
    }
  };
  const std::string warning = "another client may be using the same client id";
  run({}, {}, true);
  std::string log = logs_->Text();
  EXPECT_THAT(log, HasSubstr("MQTT client id line-7 on " + broker.url() +
                             " was disconnected 3 times within 5s of connecting: " + warning));
  EXPECT_EQ(Count(log, warning), 2u) << "one warning per worker: " << log;
  EXPECT_GE(Count(log, "MQTT Lost Handler"), 10u);

  logs_ = std::make_shared<testing::CapturedLines>();
  logger::SetOutput(logs_);
  run({"", "", "", "-a"}, {"", "", "", "-b"}, false);
  log = logs_->Text();
  EXPECT_EQ(Count(log, "MQTT Lost Handler"), 0u) << log;
  EXPECT_EQ(Count(log, warning), 0u) << log;
}

TEST_F(MqttClientTest, IdleSweepForgetsConnectionsTwiceTheirIdleLengthAfterLastUse) {
  client_->sweepIdle();
  EXPECT_EQ(logs_->Text(), "") << "no job has run: the sweep visits nothing";

  const std::string a = shared_->url();                                  // idle 30
  const std::string b = "127.0.0.1:" + std::to_string(shared_->port());  // idle 300
  ASSERT_FALSE(Publish(Task(a, R"({"topic": "idle/a", "idle": 30})")));
  ASSERT_FALSE(Publish(Task(b, R"({"topic": "idle/b"})")));
  auto conn_a = client_->pool().Pooled(MakePoolKey(a, "", ""));
  auto conn_b = client_->pool().Pooled(MakePoolKey(b, "", ""));
  ASSERT_TRUE(conn_a && conn_b);

  clock_.Set(t0_ + seconds(60));  // exactly 2 x 30: not later yet
  client_->sweepIdle();
  EXPECT_NE(client_->pool().Pooled(MakePoolKey(a, "", "")), nullptr);
  EXPECT_THAT(logs_->Text(), HasSubstr("连接url: " + a));
  EXPECT_THAT(logs_->Text(), Not(HasSubstr("清理")));

  clock_.Set(t0_ + seconds(61));
  client_->sweepIdle();
  EXPECT_EQ(client_->pool().Pooled(MakePoolKey(a, "", "")), nullptr);
  EXPECT_FALSE(client_->pool().IdleRecord(MakePoolKey(a, "", "")).has_value());
  EXPECT_FALSE(conn_a->IsOpen()) << "an expired connection is disconnected";
  EXPECT_THAT(logs_->Text(), HasSubstr("清理 " + a));

  // Another job at 9:00 moves b's expiry from 10:00 to 19:00 after the first use.
  clock_.Set(t0_ + seconds(540));
  ASSERT_FALSE(Publish(Task(b, R"({"topic": "idle/b"})")));
  clock_.Set(t0_ + seconds(540 + 599));
  client_->sweepIdle();
  EXPECT_EQ(client_->pool().Pooled(MakePoolKey(b, "", "")), conn_b);
  EXPECT_TRUE(conn_b->IsOpen());
  clock_.Set(t0_ + seconds(540 + 601));
  client_->sweepIdle();
  EXPECT_EQ(client_->pool().Pooled(MakePoolKey(b, "", "")), nullptr);
  EXPECT_FALSE(conn_b->IsOpen());

  // The next job for an expired URL connects anew.
  ASSERT_FALSE(Publish(Task(a, R"({"topic": "idle/a"})")));
  auto again = client_->pool().Pooled(MakePoolKey(a, "", ""));
  ASSERT_NE(again, nullptr);
  EXPECT_NE(again, conn_a);
}

// The fixture's own start check: a port that another process holds answers connections, but the
// broker there is not ours.
TEST(MosquittoBrokerFixture, APortHeldByAnotherProcessIsNotTakenForTheBroker) {
  MosquittoBroker first;
  ASSERT_TRUE(first.Start());
  MosquittoBroker second;
  EXPECT_FALSE(second.Start(first.port()));
}

TEST_F(MqttClientTest, ConcurrentJobsForANewKeyMakeOneConnection) {
  MosquittoBroker broker;
  ASSERT_TRUE(broker.Start());
  constexpr int kJobs = 4;
  std::atomic<int> ready{0};
  std::vector<Error> errs(kJobs);
  std::vector<std::thread> jobs;
  for (int i = 0; i < kJobs; ++i) {
    jobs.emplace_back([&, i] {
      ++ready;
      while (ready.load() < kJobs) std::this_thread::yield();
      errs[i] = Publish(Task(broker.url(), R"({"topic": "race/t"})"));
    });
  }
  for (auto& j : jobs) j.join();
  for (const auto& err : errs) EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(client_->pool().Size(), 1u);
  EXPECT_EQ(Count(broker.Log(), "New client connected"), 1u) << broker.Log();
}

TEST_F(MqttClientTest, CredentialsArePartOfTheKey) {
  MosquittoBroker broker;
  ASSERT_TRUE(broker.AddUser("alice", "alice-pw"));
  ASSERT_TRUE(broker.AddUser("bob", "bob-pw"));
  ASSERT_TRUE(broker.Start());
  const std::string url = broker.url();
  auto task = [&](const std::string& user, const std::string& pass) {
    util::json::Value t = Task(url, R"({"topic": "creds/t"})");
    t["username"] = user;
    t["password"] = pass;
    return t;
  };
  ASSERT_FALSE(Publish(task("alice", "alice-pw")));
  auto alice = client_->pool().Pooled(MakePoolKey(url, "alice", "alice-pw"));
  ASSERT_NE(alice, nullptr);

  // Other credentials never ride on alice's connection.
  Error wrong = Publish(task("bob", "guess"));
  ASSERT_TRUE(wrong);
  EXPECT_THAT(wrong.Text(), StartsWith("初始化消息队列客户端: "));
  EXPECT_THAT(wrong.Text(), HasSubstr("not authorised"));
  Error anonymous = Publish(Task(url, R"({"topic": "creds/t"})"));
  EXPECT_THAT(anonymous.Text(), StartsWith("初始化消息队列客户端: "));

  ASSERT_FALSE(Publish(task("bob", "bob-pw")));
  auto bob = client_->pool().Pooled(MakePoolKey(url, "bob", "bob-pw"));
  ASSERT_NE(bob, nullptr);
  EXPECT_NE(bob, alice);
  ASSERT_FALSE(Publish(task("alice", "alice-pw")));
  EXPECT_EQ(client_->pool().Pooled(MakePoolKey(url, "alice", "alice-pw")), alice);
  EXPECT_EQ(client_->pool().Size(), 2u);

  // Credentials in the URL win over the task's; the password never shows in the log.
  const std::string in_url = "tcp://alice:alice-pw@127.0.0.1:" + std::to_string(broker.port());
  util::json::Value t = Task(in_url, R"({"topic": "creds/t", "username": "bob", "password": "x"})");
  ASSERT_FALSE(Publish(t));
  EXPECT_THAT(logs_->Text(), HasSubstr("tcp://alice:xxxxx@127.0.0.1:"));
  EXPECT_THAT(logs_->Text(), Not(HasSubstr("alice-pw")));
}

TEST_F(MqttClientTest, BrokerDownFailsTheJobAndTheNextJobConnects) {
  MosquittoBroker broker;
  const int port = testing::FreePort();
  const std::string url = "tcp://127.0.0.1:" + std::to_string(port);
  Error err = Publish(Task(url, R"({"topic": "down/t", "timeout": 5})"));
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Text(), StartsWith("初始化消息队列客户端: connect " + url + ": "));
  EXPECT_EQ(client_->pool().Size(), 0u);
  EXPECT_FALSE(client_->pool().IdleRecord(MakePoolKey(url, "", "")).has_value());

  ASSERT_TRUE(broker.Start(port));
  TestSubscriber sub(port, "down/#");
  ASSERT_TRUE(sub.ok());
  ASSERT_FALSE(Publish(Task(url, R"({"topic": "down/t", "template": "up"})")));
  ASSERT_TRUE(sub.WaitFor(1));
  EXPECT_EQ(sub.Messages()[0].payload, "up");
}

TEST_F(MqttClientTest, BrokerThatNeverAcceptsTimesOut) {
  // A broker frozen by SIGSTOP takes the TCP connection but never answers CONNECT.
  MosquittoBroker broker;
  ASSERT_TRUE(broker.Start());
  broker.Pause();
  const auto started = std::chrono::steady_clock::now();
  Error err = Publish(Task(broker.url(), R"({"topic": "t", "timeout": 1})"));
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(err.Text(), "初始化消息队列客户端: connect " + broker.url() +
                            ": no answer from the broker within 1s");
  EXPECT_GE(took, seconds(1));
  EXPECT_LT(took, seconds(5));
  EXPECT_EQ(client_->pool().Size(), 0u);
  broker.Resume();
}

TEST_F(MqttClientTest, ConnectionWhoseHandshakeNeverEndsStopsAtOnce) {
  // A listener whose accept queue is full: the kernel leaves further handshakes unanswered.
  const Listener listening = ListenOnLoopback(0);
  const int listener = listening.fd;
  ASSERT_GE(listener, 0);
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    // Non-blocking: in progress.
    (void)::connect(fd, reinterpret_cast<const sockaddr*>(&listening.addr), sizeof listening.addr);
    fillers.push_back(fd);
  }
  const std::string url = "tcp://127.0.0.1:" + std::to_string(ntohs(listening.addr.sin_port));
  Error err = Publish(Task(url, R"({"topic": "t", "timeout": 1})"));
  EXPECT_EQ(err.Text(),
            "初始化消息队列客户端: connect " + url + ": no answer from the broker within 1s");
  // Nothing of the attempt lingers, so closing the pool waits for nothing.
  const auto closing = std::chrono::steady_clock::now();
  client_.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - closing, seconds(2));
  for (int fd : fillers) ::close(fd);
  ::close(listener);
}

TEST_F(MqttClientTest, BrokerRestartRunsTheLossHandlerAndTheNextJobConnectsAnew) {
  MosquittoBroker broker;
  ASSERT_TRUE(broker.Start());
  const std::string url = "tcp://user:secret@127.0.0.1:" + std::to_string(broker.port());
  const std::string masked = "tcp://user:xxxxx@127.0.0.1:" + std::to_string(broker.port());
  const PoolKey key = MakePoolKey(url, "", "");
  ASSERT_FALSE(Publish(Task(url, R"({"topic": "restart/t"})")));
  std::weak_ptr<init::mqtt::MqttConnection> first = client_->pool().Pooled(key);
  ASSERT_FALSE(first.expired());

  broker.Stop();
  ASSERT_TRUE(
      testing::WaitUntil([&] { return client_->pool().Pooled(key) == nullptr; }, seconds(5)));
  EXPECT_FALSE(client_->pool().IdleRecord(key).has_value());
  // mosquitto's stop closes or resets its clients' sockets: either way the reason says so.
  EXPECT_THAT(logs_->Text(),
              ::testing::ContainsRegex(
                  masked + " MQTT Lost Handler错误: connection (closed by the broker|reset by "
                           "peer)\""));
  // The lost client is stopped and destroyed: it cannot reconnect.
  EXPECT_TRUE(testing::WaitUntil([&] { return first.expired(); }, seconds(5)));

  ASSERT_TRUE(broker.Start(broker.port()));
  TestSubscriber sub(broker.port(), "restart/#");
  ASSERT_TRUE(sub.ok());
  ASSERT_FALSE(Publish(Task(url, R"({"topic": "restart/t", "template": "again"})")));
  auto second = client_->pool().Pooled(key);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second, first.lock());
  ASSERT_TRUE(sub.WaitFor(1));
  EXPECT_EQ(sub.Messages()[0].payload, "again");
  EXPECT_EQ(Count(broker.Log(), "u'user'"), 2u) << broker.Log();
  EXPECT_THAT(logs_->Text(), Not(HasSubstr("secret")));
}

TEST_F(MqttClientTest, QosOneReturnsOnlyAfterTheBrokersAcknowledgement) {
  MosquittoBroker broker;
  ASSERT_TRUE(broker.Start());
  TestSubscriber sub(broker.port(), "qos/#");
  ASSERT_TRUE(sub.ok());
  ASSERT_FALSE(Publish(Task(broker.url(), R"({"topic": "qos/0", "template": "warm-up"})")));

  broker.Pause();
  // QoS 0 completes once the message is handed to the network, answer or not.
  std::atomic<bool> qos0_done{false};
  std::thread qos0([&] {
    EXPECT_FALSE(Publish(Task(broker.url(), R"({"topic": "qos/0", "template": "zero"})")));
    qos0_done = true;
  });
  const bool qos0_returned = testing::WaitUntil([&] { return qos0_done.load(); }, seconds(5));
  // QoS 1 waits for PUBACK, which a frozen broker does not send.
  std::atomic<bool> qos1_done{false};
  std::thread qos1([&] {
    EXPECT_FALSE(Publish(Task(broker.url(), R"({"topic": "qos/1", "template": "one", "qos": 1})")));
    qos1_done = true;
  });
  const bool qos1_returned_early =
      testing::WaitUntil([&] { return qos1_done.load(); }, milliseconds(500));
  broker.Resume();
  qos0.join();
  qos1.join();
  EXPECT_TRUE(qos0_returned);
  EXPECT_FALSE(qos1_returned_early);
  ASSERT_TRUE(sub.WaitFor(3));
  bool got_qos1 = false;
  for (const auto& m : sub.Messages())
    got_qos1 |= m.topic == "qos/1" && m.payload == "one" && m.qos == 1;
  EXPECT_TRUE(got_qos1);
}

TEST(CheckSettings, TheMqttSectionIsCheckedAtStart) {
  const auto with = [](auto change) {
    config::Mqtt settings;
    change(settings);
    return settings;
  };
  const std::pair<config::Mqtt, std::string> cases[] = {
      {{}, ""},
      {with([](auto& s) { s.ProtocolVersion = 5; }), ""},
      {with([](auto& s) { s.ALPN = "x-amzn-mqtt-ca"; }), ""},
      {with([](auto& s) { s.ProtocolVersion = 3; }),
       "MQTT.ProtocolVersion 3 is not 4 (MQTT 3.1.1) or 5 (MQTT 5)"},
      {with([](auto& s) { s.ProtocolVersion = 0; }),
       "MQTT.ProtocolVersion 0 is not 4 (MQTT 3.1.1) or 5 (MQTT 5)"},
      {with([](auto& s) { s.ALPN = "mqtt,x-amzn-mqtt-ca"; }),
       "MQTT.ALPN: \"mqtt,x-amzn-mqtt-ca\" is a list; one protocol name is sent"},
      {with([](auto& s) { s.ALPN = std::string(255, 'a'); }), "MQTT.ALPN: longer than 254 bytes"},
      {with([](auto& s) { s.IdleSweep = "0s"; }), "MQTT.IdleSweep: \"0s\" is shorter than 1s"},
  };
  for (const auto& [settings, want] : cases) {
    EXPECT_EQ(CheckSettings(settings).Text(), want);
  }
}

// A broker as a cloud installation runs it: users, an ACL, and a local socket beside TCP. The
// worker may write plant/# only; the watcher reads everything.
class Mqtt5Test : public MqttClientTest {
 protected:
  static void SetUpTestSuite() {
    secured_ = new MosquittoBroker;
    ASSERT_TRUE(secured_->AddUser("worker", "worker-pw"));
    ASSERT_TRUE(secured_->AddUser("watcher", "watcher-pw"));
    secured_->UseAcl("user worker\ntopic write plant/#\n\nuser watcher\ntopic read #\n");
    socket_ = secured_->ListenOnUnixSocket();
    ASSERT_TRUE(secured_->Start());
  }
  static void TearDownTestSuite() {
    delete secured_;
    secured_ = nullptr;
  }

  // A task of the worker user on the secured broker.
  util::json::Value WorkerTask(const std::string& members, const std::string& url = "") {
    util::json::Value task = Task(url.empty() ? secured_->url() : url, members);
    task["username"] = "worker";
    task["password"] = "worker-pw";
    return task;
  }
  static std::unique_ptr<TestSubscriber> Watcher(const std::string& filter) {
    return std::make_unique<TestSubscriber>(secured_->port(), filter, 5, "watcher", "watcher-pw");
  }

  static MosquittoBroker* secured_;
  static std::string socket_;
};

MosquittoBroker* Mqtt5Test::secured_ = nullptr;
std::string Mqtt5Test::socket_;

TEST_F(Mqtt5Test, RefusedPublicationFailsUnderMqtt5AndCompletesUnderMqtt311) {
  auto watcher = Watcher("#");
  ASSERT_TRUE(watcher->ok());
  const struct {
    int version;
    int qos;
    std::string error;  // empty: the job completes
  } cases[] = {
      {5, 1, "发送数据请求错误: the broker refused the publication: not authorized (0x87)"},
      {5, 2, "发送数据请求错误: the broker refused the publication: not authorized (0x87)"},
      // The protocol's limits: a 3.1.1 acknowledgement has no reason, and nothing answers QoS 0.
      {4, 1, ""},
      {4, 2, ""},
      {5, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("version {} qos {}", c.version, c.qos));
    util::json::Value task = WorkerTask(R"({"topic": "office/door", "template": "open"})");
    task["protocolVersion"] = c.version;
    task["qos"] = c.qos;
    EXPECT_EQ(Publish(task).Text(), c.error);
    // A refusal is an answer: the connection stays and serves the next job.
    util::json::Value allowed = WorkerTask(R"({"topic": "plant/ok", "template": "fine"})");
    allowed["protocolVersion"] = c.version;
    allowed["qos"] = c.qos;
    EXPECT_FALSE(Publish(allowed));
  }
  EXPECT_EQ(client_->pool().Size(), 2u) << "one connection per version";
  // Each refused publication went before an allowed one on its connection: had the broker
  // delivered it, the watcher would have it by now.
  ASSERT_TRUE(watcher->WaitFor(std::size(cases)));
  for (const auto& m : watcher->Messages()) EXPECT_EQ(m.topic, "plant/ok") << m.payload;
  EXPECT_EQ(watcher->Messages().size(), std::size(cases));
}

TEST_F(Mqtt5Test, RequireSubscriberFailsTheJobWhenNobodySubscribes) {
  const std::string task = R"({"topic": "plant/req/7", "qos": 1, "protocolVersion": 5})";
  util::json::Value required = WorkerTask(task);
  required["requireSubscriber"] = true;
  EXPECT_EQ(Publish(required).Text(), "发送数据请求错误: no matching subscribers (0x10)");
  EXPECT_FALSE(Publish(WorkerTask(task))) << "without the key, nobody listening is fine";

  auto device = Watcher("plant/req/#");
  ASSERT_TRUE(device->ok());
  EXPECT_FALSE(Publish(required));
  ASSERT_TRUE(device->WaitFor(1));
  EXPECT_EQ(device->Messages().size(), 1u);
}

TEST_F(Mqtt5Test, PropertiesReachAVersionFiveSubscriber) {
  auto watcher = Watcher("plant/props/#");
  ASSERT_TRUE(watcher->ok());
  init::zeebe::ActivatedJob job;
  job.Key = 2251799813685249;
  job.ProcessInstanceKey = 2251799813685001;
  job.BpmnProcessId = "order-process";
  job.ElementId = "notify-device";
  const std::string props =
      R"("messageExpiry": 3600, "contentType": "text/plain",
         "userProperties": {"line": "7", "temp": 21.5, "urgent": true})";
  util::json::Value v5 =
      WorkerTask(R"({"topic": "plant/props/5", "qos": 1, "protocolVersion": 5, )" + props + "}");
  ASSERT_TRUE(client_->publish("p", v5, &job).ok());
  // Under 3.1.1 the same job carries nothing but its message.
  ASSERT_TRUE(
      client_->publish("p", WorkerTask(R"({"topic": "plant/props/4", "qos": 1})"), &job).ok());
  config::Mqtt off;
  off.JobProperties = false;
  MqttClient without(nullptr, nullptr, nullptr, nullptr, "mqtt", clock_, off);
  util::json::Value plain =
      WorkerTask(R"({"topic": "plant/props/off", "qos": 1, "protocolVersion": 5})");
  ASSERT_TRUE(without.publish("p", plain, &job).ok());

  ASSERT_TRUE(watcher->WaitFor(3));
  std::map<std::string, TestSubscriber::Message> got;
  for (auto& m : watcher->Messages()) got[m.topic] = m;
  const auto& five = got["plant/props/5"];
  ASSERT_TRUE(five.messageExpiry.has_value());
  EXPECT_LE(*five.messageExpiry, 3600u);  // the broker counts down what it held
  EXPECT_GE(*five.messageExpiry, 3590u);
  EXPECT_EQ(five.contentType, "text/plain");
  const std::vector<std::pair<std::string, std::string>> want = {
      {"jobKey", "2251799813685249"},
      {"processInstanceKey", "2251799813685001"},
      {"bpmnProcessId", "order-process"},
      {"elementId", "notify-device"},
      {"line", "7"},
      {"temp", "21.5"},
      {"urgent", "true"}};
  EXPECT_EQ(five.userProperties, want);
  for (const char* topic : {"plant/props/4", "plant/props/off"}) {
    EXPECT_FALSE(got[topic].messageExpiry.has_value()) << topic;
    EXPECT_FALSE(got[topic].contentType.has_value()) << topic;
    EXPECT_TRUE(got[topic].userProperties.empty()) << topic;
  }
}

TEST_F(Mqtt5Test, EachKeysBadValuesFailTheJobWithTheReason) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"protocolVersion": 3})",
       "发送数据请求错误: protocolVersion 3 is not 4 (MQTT 3.1.1) or 5 (MQTT 5)"},
      {R"({"protocolVersion": 6})",
       "发送数据请求错误: protocolVersion 6 is not 4 (MQTT 3.1.1) or 5 (MQTT 5)"},
      {R"({"protocolVersion": "5"})", "转换格式错误: "},
      {R"({"protocolVersion": 5, "messageExpiry": 0})",
       "发送数据请求错误: messageExpiry 0 is not 1 to 4294967295 seconds"},
      {R"({"protocolVersion": 5, "messageExpiry": 4294967296})",
       "发送数据请求错误: messageExpiry 4294967296 is not 1 to 4294967295 seconds"},
      {R"({"protocolVersion": 5, "messageExpiry": -1})", "转换格式错误: "},
      {R"({"protocolVersion": 5, "messageExpiry": 1.5})", "转换格式错误: "},
      {R"({"protocolVersion": 5, "contentType": 5})", "转换格式错误: "},
      {R"({"protocolVersion": 5, "contentType": "a\u0001"})",
       "发送数据请求错误: contentType contains the control character U+0001"},
      {R"({"protocolVersion": 5, "userProperties": ["a"]})", "转换格式错误: "},
      {R"({"protocolVersion": 5, "userProperties": {"a": null}})",
       "发送数据请求错误: userProperties \"a\" is not a text, number or boolean"},
      {R"({"protocolVersion": 5, "userProperties": {"a": {"b": 1}}})",
       "发送数据请求错误: userProperties \"a\" is not a text, number or boolean"},
      {R"({"protocolVersion": 5, "userProperties": {"a\u0000b": "x"}})",
       "发送数据请求错误: userProperties name contains a NUL character"},
      {R"({"protocolVersion": 5, "userProperties": {"a": "x\u007f"}})",
       "发送数据请求错误: userProperties \"a\" contains the control character U+007F"},
      {R"({"protocolVersion": 5, "requireSubscriber": "yes", "qos": 1})", "转换格式错误: "},
      {R"({"protocolVersion": 5, "requireSubscriber": true})",
       "发送数据请求错误: requireSubscriber needs qos 1: at qos 0 the broker answers nothing"},
      {R"({"protocolVersion": 5, "requireSubscriber": true, "qos": 2})",
       "发送数据请求错误: requireSubscriber needs qos 1: at qos 2 libmosquitto does not pass "
       "that answer on"},
      // Under 3.1.1 nothing of MQTT 5 is dropped silently.
      {R"({"requireSubscriber": true, "qos": 1})",
       "发送数据请求错误: requireSubscriber needs protocolVersion 5"},
      {R"({"protocolVersion": 4, "messageExpiry": 60})",
       "发送数据请求错误: messageExpiry needs protocolVersion 5"},
      {R"({"contentType": "text/plain", "userProperties": {"a": "b"}})",
       "发送数据请求错误: contentType, userProperties need protocolVersion 5"},
  };
  for (const auto& [members, want] : cases) {
    util::json::Value task = WorkerTask(members);
    task["topic"] = "plant/bad";
    const std::string got = Publish(task).Text();
    if (want.ends_with(": ")) {
      EXPECT_THAT(got, StartsWith(want)) << members;
    } else {
      EXPECT_EQ(got, want) << members;
    }
  }
  EXPECT_EQ(client_->pool().Size(), 0u) << "checked before connecting";
}

TEST_F(Mqtt5Test, VersionsNeverShareAConnectionAndTheSettingIsTheDefault) {
  MosquittoBroker broker;
  ASSERT_TRUE(broker.Start());
  config::Mqtt settings;
  settings.ProtocolVersion = 5;
  MqttClient client(nullptr, nullptr, nullptr, nullptr, "mqtt", clock_, settings);
  for (const char* members : {R"({"topic": "v/t"})", R"({"topic": "v/t", "protocolVersion": 4})",
                              R"({"topic": "v/t", "protocolVersion": 5})"}) {
    auto r = client.publish("p", Task(broker.url(), members));
    EXPECT_TRUE(r.ok()) << members << ": " << r.error().Text();
  }
  EXPECT_NE(client.pool().Pooled(MakePoolKey(broker.url(), "", "", "", {}, 5)), nullptr);
  EXPECT_NE(client.pool().Pooled(MakePoolKey(broker.url(), "", "", "", {}, 4)), nullptr);
  EXPECT_EQ(client.pool().Size(), 2u);
  const std::string log = broker.Log();
  EXPECT_EQ(Count(log, " (p5, c1, k60)"), 1u) << log;
  EXPECT_EQ(Count(log, " (p2, c1, k60)"), 1u) << log;
}

TEST_F(Mqtt5Test, RefusedLoginNamesTheBrokersReason) {
  const std::string url = secured_->url();
  const std::string refused = "初始化消息队列客户端: connect " + url + ": ";
  const struct {
    int version;
    std::string password;
    std::string error;
  } cases[] = {
      {5, "wrong-pw", refused + "the broker refused the connection: not authorized (0x87)"},
      {5, "", refused + "the broker refused the connection: not authorized (0x87)"},
      {4, "wrong-pw", refused + "Connection Refused: not authorised."},
  };
  for (const auto& c : cases) {
    util::json::Value task = WorkerTask(R"({"topic": "plant/login"})");
    task["password"] = c.password;
    task["protocolVersion"] = c.version;
    EXPECT_EQ(Publish(task).Text(), c.error) << c.version;
  }
  EXPECT_THAT(logs_->Text(), Not(HasSubstr("wrong-pw")));
  EXPECT_EQ(client_->pool().Size(), 0u);
}

TEST_F(Mqtt5Test, ASessionTakenOverIsNamedAtOnce) {
  // Debian's mosquitto 2.0.11 closes a session taken over without a word; the proxy adds the
  // DISCONNECT that mosquitto 2.0.15 and later, EMQX and HiveMQ send.
  testing::MqttProxy proxy(secured_->port());
  ASSERT_TRUE(proxy.Start());
  proxy.AnnounceCloses(0x8E);
  util::json::Value task = WorkerTask(R"({"topic": "plant/t", "protocolVersion": 5})", proxy.url());
  task["clientid"] = "line-7";
  ASSERT_FALSE(Publish(task));
  const PoolKey key = MakePoolKey(proxy.url(), "worker", "worker-pw", "line-7", {}, 5);
  ASSERT_NE(client_->pool().Pooled(key), nullptr);

  // Another client connects with the same id: the broker ends the first session.
  init::mqtt::ConnectOptions other{secured_->url(), "worker", "worker-pw", "line-7"};
  other.protocolVersion = 5;
  auto second = init::mqtt::MqttConnection::Connect(other, nullptr);
  ASSERT_TRUE(second.ok()) << second.error().Text();
  ASSERT_TRUE(
      testing::WaitUntil([&] { return client_->pool().Pooled(key) == nullptr; }, seconds(5)));
  const std::string log = logs_->Text();
  EXPECT_THAT(log, HasSubstr(proxy.url() +
                             " MQTT Lost Handler错误: the broker ended the connection: session "
                             "taken over (0x8E)"));
  // One loss is enough: no guess from losses in a row.
  EXPECT_THAT(log, HasSubstr("MQTT client id line-7 on " + proxy.url() +
                             " was taken over: another client connected with the same client id"));
}

TEST_F(Mqtt5Test, UnixSocketUrlReachesTheBrokerOnThisHost) {
  auto watcher = Watcher("plant/local/#");
  ASSERT_TRUE(watcher->ok());
  const std::string url = "unix://" + socket_;
  for (const char* members : {R"({"topic": "plant/local/4", "qos": 1, "template": "a"})",
                              R"({"topic": "plant/local/5", "qos": 1, "template": "b",
                                  "protocolVersion": 5})"}) {
    Error err = Publish(WorkerTask(members, url));
    EXPECT_FALSE(err) << members << ": " << err.Text();
  }
  ASSERT_TRUE(watcher->WaitFor(2));
  EXPECT_EQ(watcher->Messages()[0].payload, "a");
  EXPECT_EQ(watcher->Messages()[1].payload, "b");

  const std::string absent = "unix://" + socket_ + ".absent";
  EXPECT_EQ(Publish(WorkerTask(R"({"topic": "plant/local/x"})", absent)).Text(),
            "初始化消息队列客户端: connect " + absent + ": No such file or directory");
}

TEST(MqttConnectionTest, IdleConnectionIsKeptAliveByPings) {
  MosquittoBroker broker;
  broker.AddConfig("log_type debug");
  ASSERT_TRUE(broker.Start());
  init::mqtt::ConnectOptions options{broker.url(), "", "", "keepalive-test"};
  options.keepAlive = seconds(5);
  auto conn = init::mqtt::MqttConnection::Connect(options, nullptr);
  ASSERT_TRUE(conn.ok()) << conn.error().Text();
  // The broker drops a client that stays silent for one and a half keep-alives.
  EXPECT_TRUE(testing::WaitUntil(
      [&] { return broker.Log().find("Sending PINGRESP to keepalive-test") != std::string::npos; },
      seconds(10)))
      << broker.Log();
  EXPECT_TRUE((*conn)->IsOpen());
  EXPECT_TRUE(
      (*conn)
          ->Publish("keepalive/t", 1, false, "still here", init::mqtt::Deadline::Within(seconds(5)))
          .ok());
}

// The descriptors this process holds.
long OpenFiles() {
  long n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++n;
  }
  return n;
}

// Connections share the process's few network threads, and each holds one descriptor, its socket:
// libmosquitto's wake-up pair is closed. Each still publishes, and dropping them gives every
// descriptor back.
TEST(MqttConnectionTest, ConnectionsShareAFewThreadsAndHoldOneDescriptorEach) {
  constexpr int kConnections = 200;
  MosquittoBroker broker;
  ASSERT_TRUE(broker.Start());
  auto first = init::mqtt::MqttConnection::Connect({broker.url(), "", "", "share-0"}, nullptr);
  ASSERT_TRUE(first.ok()) << first.error().Text();
  const long threads = testing::ProcField("/proc/self/status", "Threads:");
  const long files = OpenFiles();
  std::vector<std::shared_ptr<init::mqtt::MqttConnection>> conns;
  for (int i = 1; i <= kConnections; ++i) {
    auto conn = init::mqtt::MqttConnection::Connect(
        {broker.url(), "", "", "share-" + std::to_string(i)}, nullptr);
    ASSERT_TRUE(conn.ok()) << i << ": " << conn.error().Text();
    conns.push_back(*conn);
  }
  EXPECT_EQ(testing::ProcField("/proc/self/status", "Threads:"), threads);
  EXPECT_EQ(OpenFiles() - files, kConnections);
  for (const auto& conn : conns) {
    auto acked = conn->Publish("share/t", 1, false, "x", init::mqtt::Deadline::Within(seconds(5)));
    EXPECT_TRUE(acked.ok()) << acked.error().Text();
  }
  conns.clear();
  EXPECT_TRUE(testing::WaitUntil([&] { return OpenFiles() == files; }, seconds(5)))
      << OpenFiles() - files << " descriptors left";
}

// A publication is written on the publisher's thread; what the socket does not take at once is
// left to the loop, and the publication completes only once it has all gone out.
TEST(MqttConnectionTest, APublicationLargerThanTheSocketTakesIsFinishedByTheLoop) {
  MosquittoBroker broker;
  ASSERT_TRUE(broker.Start());
  testing::TestSubscriber subscriber(broker.port(), "big/#");
  ASSERT_TRUE(subscriber.ok());
  auto conn = init::mqtt::MqttConnection::Connect({broker.url(), "", "", "big-test"}, nullptr);
  ASSERT_TRUE(conn.ok()) << conn.error().Text();
  // Far beyond what a loopback socket's send buffer holds.
  std::string payload(24 << 20, '\0');
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7919 >> 8);
  for (int qos : {0, 1}) {
    auto sent = (*conn)->Publish("big/" + std::to_string(qos), qos, false, payload,
                                 init::mqtt::Deadline::Within(seconds(20)));
    EXPECT_TRUE(sent.ok()) << "QoS " << qos << ": " << sent.error().Text();
  }
  ASSERT_TRUE(subscriber.WaitFor(2, seconds(20)));
  for (const auto& message : subscriber.Messages()) {
    EXPECT_TRUE(message.payload == payload) << message.topic << ": " << message.payload.size();
  }
  EXPECT_TRUE((*conn)->IsOpen());
}

// The loss as the lost handler hears of it: how long after the last word from the broker, and why.
struct Loss {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<std::string> reason;
  std::chrono::steady_clock::time_point at;

  init::mqtt::MqttConnection::LostHandler Handler() {
    return [this](init::mqtt::MqttConnection&, const Error& err) {
      std::lock_guard lock(mu);
      reason = err.Text();
      at = std::chrono::steady_clock::now();
      cv.notify_all();
    };
  }
  bool Wait(std::chrono::seconds bound) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, bound, [&] { return reason.has_value(); });
  }
};

TEST(MqttConnectionTest, FrozenBrokerIsLostAfterKeepAlivePlusPingTimeout) {
  MosquittoBroker broker;
  ASSERT_TRUE(broker.Start());
  init::mqtt::ConnectOptions options{broker.url(), "", "", "frozen-test"};
  options.keepAlive = seconds(5);
  options.pingTimeout = seconds(1);
  Loss loss;
  auto conn = init::mqtt::MqttConnection::Connect(options, loss.Handler());
  ASSERT_TRUE(conn.ok()) << conn.error().Text();
  broker.Pause();
  const auto frozen = std::chrono::steady_clock::now();
  const bool lost = loss.Wait(seconds(20));
  broker.Resume();
  ASSERT_TRUE(lost);
  // The broker's silence is timed from its last packet: one keep-alive and the ping time-out.
  EXPECT_LT(loss.at - frozen, milliseconds(5000 + 1000 + 1500));
  EXPECT_EQ(*loss.reason, "keep-alive timeout");
  EXPECT_FALSE((*conn)->IsOpen());
}

TEST(MqttConnectionTest, ResetConnectionGivesItsReason) {
  MosquittoBroker broker;
  ASSERT_TRUE(broker.Start());
  testing::MqttProxy proxy(broker.port());
  ASSERT_TRUE(proxy.Start());
  Loss loss;
  auto conn =
      init::mqtt::MqttConnection::Connect({proxy.url(), "", "", "reset-test"}, loss.Handler());
  ASSERT_TRUE(conn.ok()) << conn.error().Text();
  proxy.ResetClients();
  ASSERT_TRUE(loss.Wait(seconds(5)));
  EXPECT_EQ(*loss.reason, "connection reset by peer");
}

// In a child process with network and mount namespaces of its own: a name server on loopback that
// never answers, so the machine's resolver and network are left alone.
TEST(MqttConnectionTest, NameResolutionIsBoundedByTheConnectDeadline) {
  const std::string dir = testing::MakeTempDir("ostrel-dns");
  testing::WriteFile(dir + "/resolv.conf", "nameserver 127.0.0.1\noptions timeout:5 attempts:2\n");
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(out[0]);
    auto report = [&](const std::string& text, int status) {
      [[maybe_unused]] const ssize_t n = ::write(out[1], text.data(), text.size());
      ::_exit(status);
    };
    if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0)
      report("unshare: " + std::string(strerror(errno)), 3);
    const std::string conf = dir + "/resolv.conf";
    // A chroot's "/" is no mount point and cannot be made private: no sandbox there either.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(conf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) {
      report("mount: " + std::string(strerror(errno)), 3);
    }
    const int ctl = ::socket(AF_INET, SOCK_DGRAM, 0);
    ifreq lo{};
    std::strcpy(lo.ifr_name, "lo");
    ::ioctl(ctl, SIOCGIFFLAGS, &lo);
    lo.ifr_flags |= IFF_UP;
    if (::ioctl(ctl, SIOCSIFFLAGS, &lo) != 0)
      report("loopback up: " + std::string(strerror(errno)), 2);
    const int dns = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(53);
    if (::bind(dns, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      report("name server: " + std::string(strerror(errno)), 2);
    }
    init::mqtt::ConnectOptions options{"tcp://broker.invalid:1883", "", "", "dns-test",
                                       init::mqtt::Deadline::Within(seconds(1))};
    const auto started = std::chrono::steady_clock::now();
    auto conn = init::mqtt::MqttConnection::Connect(options, nullptr);
    const auto took =
        std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - started);
    report(std::to_string(took.count()) + " " + (conn.ok() ? "connected" : conn.error().Text()), 0);
  }
  ::close(out[1]);
  std::string got;
  char buf[512];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;)
    got.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  testing::RemoveTree(dir);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 3)
    GTEST_SKIP() << "no private network and mounts here: " << got;
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << got;
  const long took_ms = std::stol(got);
  EXPECT_THAT(got,
              HasSubstr(" connect tcp://broker.invalid:1883: no answer from the broker within 1s"));
  EXPECT_LT(took_ms, 2500) << got;
}

}  // namespace
}  // namespace ostrel::app::bll
