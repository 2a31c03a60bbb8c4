// The facade against a real single redis-server, and the routing helpers that need no server.
#include "service/init/redisdb/redisdb.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "service/init/redisdb/cluster.h"
#include "service/init/redisdb/node.h"
#include "service/logger/logger.h"
#include "test/support/captured_log.h"
#include "test/support/process.h"
#include "test/support/redis_server.h"

namespace ostrel::init::redisdb {
namespace {

using ::testing::HasSubstr;
using testing::RedisServer;
using ::testing::StartsWith;

const Context kCtx = Context::Background();

config::Redis SingleConfig(const std::vector<std::string>& addrs, std::string password = "",
                           int64_t pool_size = 0) {
  config::Redis cfg;
  cfg.Addrs = addrs;
  cfg.Password = std::move(password);
  cfg.PoolSize = pool_size;
  return cfg;
}

// An address where nothing listens.
std::string ClosedAddr() { return "127.0.0.1:" + std::to_string(testing::FreePort()); }

class RedisDBTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.Start());
    auto client = NewRedisDB(SingleConfig({server_.addr()}));
    ASSERT_TRUE(client.ok()) << client.error().Text();
    client_ = *client;
  }
  void TearDown() override {
    if (client_) (void)client_->Close();  // teardown: nothing checks the close
  }

  RedisServer server_;
  std::shared_ptr<Client> client_;
};

TEST(KeySlotTest, Crc16CheckValue) {
  EXPECT_EQ(internal::Crc16("123456789"), 0x31C3);  // the XMODEM check value
  EXPECT_EQ(internal::Crc16(""), 0);
}

TEST(ParseRedirectTest, Forms) {
  struct Case {
    std::string error;
    bool parsed;
    bool ask;
    int slot;
    std::string addr;
  };
  const Case cases[] = {
      {"MOVED 9471 127.0.0.1:51043", true, false, 9471, "127.0.0.1:51043"},
      {"ASK 1213 127.0.0.1:51043", true, true, 1213, "127.0.0.1:51043"},
      {"MOVED 5 :7001", true, false, 5, "10.0.0.9:7001"},  // the server left its host out
      {"MOVED 16384 127.0.0.1:1", false, false, 0, ""},
      {"MOVED x 127.0.0.1:1", false, false, 0, ""},
      {"ERR MOVED 1 127.0.0.1:1", false, false, 0, ""},
      {"WRONGTYPE Operation against a key holding the wrong kind of value", false, false, 0, ""},
  };
  for (const auto& c : cases) {
    const auto r = internal::ParseRedirect(c.error, "10.0.0.9:7000");
    ASSERT_EQ(r.has_value(), c.parsed) << c.error;
    if (!r) continue;
    EXPECT_EQ(r->ask, c.ask) << c.error;
    EXPECT_EQ(r->slot, c.slot) << c.error;
    EXPECT_EQ(r->addr, c.addr) << c.error;
  }
}

TEST(NewRedisDBTest, TypeSelectsTheMode) {
  RedisServer server;  // a plain node: cluster mode fails on it with the server's refusal
  ASSERT_TRUE(server.Start());
  struct Case {
    std::string type;
    bool cluster;
  };
  for (const Case& c :
       {Case{"cluster", true}, Case{"Cluster", true}, Case{"CLUSTER", true}, Case{"", false},
        Case{"single", false}, Case{"sentinel", false}, Case{"clusters", false}}) {
    auto cfg = SingleConfig({server.addr()});
    cfg.Type = c.type;
    auto client = NewRedisDB(cfg);
    if (c.cluster) {
      ASSERT_FALSE(client.ok()) << c.type;
      EXPECT_EQ(client.error().Text(),
                "Redis客户端Ping错误: ERR This instance has cluster support disabled")
          << c.type;
    } else {
      ASSERT_TRUE(client.ok()) << c.type << ": " << client.error().Text();
      EXPECT_NE(std::dynamic_pointer_cast<RedisClient>(*client), nullptr) << c.type;
      EXPECT_FALSE((*client)->Close());
    }
  }
}

TEST(NewRedisDBTest, SingleNodeUsesOnlyTheFirstAddress) {
  RedisServer server;
  ASSERT_TRUE(server.Start());
  auto good_first = NewRedisDB(SingleConfig({server.addr(), ClosedAddr(), ClosedAddr()}));
  ASSERT_TRUE(good_first.ok()) << good_first.error().Text();
  EXPECT_FALSE((*good_first)->Set(kCtx, "k", "v", {}).Err());
  (void)(*good_first)->Close();  // done: the test checks nothing of the close

  const std::string closed = ClosedAddr();
  auto bad_first = NewRedisDB(SingleConfig({closed, server.addr()}));
  ASSERT_FALSE(bad_first.ok());
  EXPECT_EQ(bad_first.error().Text(),
            "Redis客户端Ping错误: dial tcp " + closed + ": Connection refused");

  auto none = NewRedisDB(SingleConfig({}));
  ASSERT_FALSE(none.ok());
  EXPECT_THAT(none.error().Text(), StartsWith("Redis客户端Ping错误: "));
}

TEST(NewRedisDBTest, Password) {
  RedisServer server;
  ASSERT_TRUE(server.Start("s3cret-pass"));
  struct Case {
    std::string password;
    std::string error;  // empty: the ping succeeds
  };
  for (const auto& c : {
           Case{"s3cret-pass", ""},
           Case{"wrong",
                "Redis客户端Ping错误: WRONGPASS invalid username-password pair or user "
                "is disabled."},
           Case{"", "Redis客户端Ping错误: NOAUTH Authentication required."},
       }) {
    auto client = NewRedisDB(SingleConfig({server.addr()}, c.password, 2));
    if (c.error.empty()) {
      ASSERT_TRUE(client.ok()) << client.error().Text();
      auto hset = (*client)->HSet(kCtx, "h", {"a", "1"});
      EXPECT_FALSE(hset.Err()) << hset.Err().Text();
      (void)(*client)->Close();  // done: the test checks nothing of the close
    } else {
      ASSERT_FALSE(client.ok()) << "password " << c.password;
      EXPECT_EQ(client.error().Text(), c.error);
      if (!c.password.empty()) {
        EXPECT_THAT(client.error().Text(), ::testing::Not(HasSubstr(c.password)));
      }
    }
  }
}

TEST_F(RedisDBTest, HashOperations) {
  auto hset = client_->HSet(kCtx, "authToken", {"p1", R"({"token":"a"})", "p2", 42});
  ASSERT_FALSE(hset.Err()) << hset.Err().Text();
  EXPECT_EQ(hset.Val(), 2);
  EXPECT_EQ(
      client_
          ->HSet(kCtx, "authToken", {std::map<std::string, std::string>{{"p2", "43"}, {"p3", "x"}}})
          .Val(),
      1);  // p2 only updated

  auto got = client_->HGet(kCtx, "authToken", "p1");
  EXPECT_FALSE(got.Err());
  EXPECT_EQ(got.Val(), R"({"token":"a"})");

  // Missing field and missing key: "redis: nil" and an empty value, told apart from failures.
  for (const auto& [key, field] : {std::pair{"authToken", "nope"}, std::pair{"nokey", "p1"}}) {
    auto missing = client_->HGet(kCtx, key, field);
    EXPECT_EQ(missing.Err().Text(), "redis: nil");
    EXPECT_TRUE(IsNil(missing.Err()));
    EXPECT_EQ(missing.Val(), "");
  }
  ASSERT_FALSE(client_->Set(kCtx, "plain", "x", {}).Err());
  auto wrong_type = client_->HGet(kCtx, "plain", "f");
  EXPECT_EQ(wrong_type.Err().Text(),
            "WRONGTYPE Operation against a key holding the wrong kind of value");
  EXPECT_FALSE(IsNil(wrong_type.Err()));

  auto all = client_->HGetAll(kCtx, "authToken");
  EXPECT_EQ(all.Val(), (std::map<std::string, std::string>{
                           {"p1", R"({"token":"a"})"}, {"p2", "43"}, {"p3", "x"}}));
  EXPECT_TRUE(client_->HGetAll(kCtx, "nokey").Val().empty());

  auto some = client_->HMGet(kCtx, "authToken", {"p3", "nope", "p2"});
  ASSERT_FALSE(some.Err());
  EXPECT_EQ(some.Val(), (std::vector<std::optional<std::string>>{"x", std::nullopt, "43"}));

  auto hmset = client_->HMSet(kCtx, "h2", {"a", 1.5, "b", true});
  EXPECT_TRUE(hmset.Val());
  EXPECT_EQ(client_->HGet(kCtx, "h2", "a").Val(), "1.5");
  EXPECT_EQ(client_->HGet(kCtx, "h2", "b").Val(), "1");

  EXPECT_TRUE(client_->HSetNX(kCtx, "h2", "c", "first").Val());
  auto again = client_->HSetNX(kCtx, "h2", "c", "second");
  EXPECT_FALSE(again.Err());
  EXPECT_FALSE(again.Val());
  EXPECT_EQ(client_->HGet(kCtx, "h2", "c").Val(), "first");

  EXPECT_EQ(client_->HDel(kCtx, "h2", {"a", "b", "zz"}).Val(), 2);
  EXPECT_EQ(client_->HGetAll(kCtx, "h2").Val().size(), 1u);
}

TEST_F(RedisDBTest, KeyOperations) {
  auto set = client_->Set(kCtx, "k1", "v1", std::chrono::milliseconds(0));
  ASSERT_FALSE(set.Err());
  EXPECT_EQ(set.Val(), "OK");
  EXPECT_EQ(client_->Get(kCtx, "k1").Val(), "v1");
  EXPECT_EQ(server_.Command({"TTL", "k1"}).text, "-1");

  auto missing = client_->Get(kCtx, "nokey");
  EXPECT_TRUE(IsNil(missing.Err()));

  // Whole seconds go as EX, finer durations as PX; KeepTTL keeps the expiry.
  ASSERT_FALSE(client_->Set(kCtx, "k2", 7, std::chrono::seconds(100)).Err());
  EXPECT_EQ(server_.Command({"TTL", "k2"}).text, "100");
  ASSERT_FALSE(client_->Set(kCtx, "k3", "x", std::chrono::milliseconds(50500)).Err());
  const int pttl = std::stoi(server_.Command({"PTTL", "k3"}).text);
  EXPECT_GT(pttl, 50000);
  EXPECT_LE(pttl, 50500);
  ASSERT_FALSE(client_->Set(kCtx, "k2", 8, KeepTTL).Err());
  EXPECT_EQ(server_.Command({"TTL", "k2"}).text, "100");
  EXPECT_EQ(client_->Get(kCtx, "k2").Val(), "8");

  // SetNX without and with an expiry (SETNX, then SET ... NX).
  for (auto expiration : {std::chrono::milliseconds(0), std::chrono::milliseconds(30000)}) {
    const std::string key = "nx" + std::to_string(expiration.count());
    auto first = client_->SetNX(kCtx, key, "a", expiration);
    ASSERT_FALSE(first.Err()) << first.Err().Text();
    EXPECT_TRUE(first.Val());
    auto second = client_->SetNX(kCtx, key, "b", expiration);
    EXPECT_FALSE(second.Err());
    EXPECT_FALSE(second.Val());
    EXPECT_EQ(client_->Get(kCtx, key).Val(), "a");
    EXPECT_EQ(server_.Command({"TTL", key}).text, expiration.count() ? "30" : "-1");
  }

  EXPECT_EQ(client_->Exists(kCtx, {"k1", "k2", "nokey", "k1"}).Val(), 3);
  EXPECT_EQ(client_->Del(kCtx, {"k1", "k2", "nokey"}).Val(), 2);
  EXPECT_EQ(client_->Exists(kCtx, {"k1", "k2"}).Val(), 0);
}

TEST_F(RedisDBTest, Pipelines) {
  ASSERT_FALSE(client_->Set(kCtx, "plain", "x", {}).Err());
  for (bool tx : {false, true}) {
    SCOPED_TRACE(tx ? "TxPipeline" : "Pipeline");
    Pipeliner pipe = tx ? client_->TxPipeline() : client_->Pipeline();
    auto hset = pipe.HSet(kCtx, "ph", {"f", "v"});
    auto hget = pipe.HGet(kCtx, "ph", "f");
    auto missing = pipe.HGet(kCtx, "ph", "nope");
    auto wrong = pipe.HGet(kCtx, "plain", "f");  // fails when run, the others still run
    auto all = pipe.HGetAll(kCtx, "ph");
    EXPECT_EQ(pipe.Len(), 5u);
    EXPECT_EQ(hget->Val(), "");  // nothing sent before Exec

    const Error err = pipe.Exec(kCtx);
    EXPECT_TRUE(IsNil(err)) << err.Text();  // the first failed command's error
    EXPECT_EQ(pipe.Len(), 0u);
    EXPECT_FALSE(hset->Err());
    EXPECT_EQ(hget->Val(), "v");
    EXPECT_TRUE(IsNil(missing->Err()));
    EXPECT_THAT(wrong->Err().Text(), StartsWith("WRONGTYPE"));
    EXPECT_EQ(all->Val().at("f"), "v");
    EXPECT_FALSE(client_->Del(kCtx, {"ph"}).Err());
  }

  // A command refused while queueing aborts the whole transaction.
  Pipeliner tx = client_->TxPipeline();
  auto set = tx.Set(kCtx, "txk", "1", {});
  auto bad = tx.HSet(kCtx, "txh", {"odd"});
  const Error err = tx.Exec(kCtx);
  EXPECT_THAT(set->Err().Text(), StartsWith("EXECABORT"));
  EXPECT_THAT(bad->Err().Text(), HasSubstr("wrong number of arguments"));
  EXPECT_EQ(err.Text(), set->Err().Text());
  EXPECT_EQ(client_->Exists(kCtx, {"txk"}).Val(), 0);

  EXPECT_FALSE(client_->Pipeline().Exec(kCtx));  // empty: nothing to do
}

TEST(PoolTest, ConcurrentUseStaysWithinPoolSize) {
  RedisServer server;
  ASSERT_TRUE(server.Start());
  for (int64_t pool_size : {1, 3}) {
    auto client = NewRedisDB(SingleConfig({server.addr()}, "", pool_size));
    ASSERT_TRUE(client.ok()) << client.error().Text();
    constexpr int kThreads = 8;
    constexpr int kOps = 150;
    std::atomic<int> wrong{0};
    {
      std::vector<std::jthread> threads;
      for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
          const std::string key = "t" + std::to_string(pool_size) + "-" + std::to_string(t);
          for (int i = 0; i < kOps; ++i) {
            const std::string value = std::to_string(i);
            if ((*client)->HSet(kCtx, key, {"f", value}).Err()) ++wrong;
            auto got = (*client)->HGet(kCtx, key, "f");
            if (got.Err() || got.Val() != value) ++wrong;
          }
        });
      }
    }
    EXPECT_EQ(wrong.load(), 0);
    // Idle connections stay open, so the server's count is the most the pool ever opened
    // (plus the connection that asks).
    const auto info = server.Command({"INFO", "clients"}).text;
    const auto at = info.find("connected_clients:");
    ASSERT_NE(at, std::string::npos);
    const int connected = std::stoi(info.substr(at + 18));
    EXPECT_GE(connected - 1, 1);
    EXPECT_LE(connected - 1, pool_size);
    (void)(*client)->Close();  // done: the test checks nothing of the close
    ASSERT_TRUE(testing::WaitUntil(
        [&] {
          const auto i = server.Command({"INFO", "clients"}).text;
          return i.find("connected_clients:1\r") != std::string::npos;
        },
        std::chrono::seconds(5)))
        << "Close left connections open";
  }
}

TEST_F(RedisDBTest, ConnectionDroppedByTheServerIsReplaced) {
  ASSERT_FALSE(client_->Set(kCtx, "k", "v", {}).Err());
  // Drops every client connection but the one that asks, i.e. the pooled idle ones.
  const auto killed = server_.Command({"CLIENT", "KILL", "TYPE", "normal"});
  ASSERT_FALSE(killed.error) << killed.text;
  ASSERT_GE(std::stoi(killed.text), 1);
  auto got = client_->Get(kCtx, "k");
  EXPECT_FALSE(got.Err()) << got.Err().Text();
  EXPECT_EQ(got.Val(), "v");
}

TEST_F(RedisDBTest, ServerGoneGivesAnErrorNotAHang) {
  server_.Stop();
  auto got = client_->Get(kCtx, "k");
  EXPECT_THAT(got.Err().Text(), HasSubstr("Connection refused"));
}

TEST(TimeoutTest, ASilentServerTimesOutAndTheConnectionIsReplaced) {
  RedisServer server;
  ASSERT_TRUE(server.Start());
  internal::Options opt;
  opt.read_write_timeout = std::chrono::milliseconds(200);
  RedisClient client(std::make_shared<internal::NodeClient>(server.addr(), opt));
  ASSERT_FALSE(client.Set(kCtx, "k", "v", {}).Err());
  // The server holds every command for a second, new connections included.
  ASSERT_FALSE(server.Command({"CLIENT", "PAUSE", "1000", "ALL"}).error);
  auto got = client.Get(kCtx, "k");
  EXPECT_THAT(got.Err().Text(), HasSubstr("Resource temporarily unavailable"));
  ASSERT_TRUE(testing::WaitUntil([&] { return server.Command({"PING"}).text == "PONG"; },
                                 std::chrono::seconds(10)));
  got = client.Get(kCtx, "k");
  EXPECT_FALSE(got.Err()) << got.Err().Text();
  EXPECT_EQ(got.Val(), "v");
}

TEST(ArgTest, Forms) {
  struct Case {
    Arg arg;
    std::vector<std::string> parts;
  };
  const Case cases[] = {
      {Arg("s"), {"s"}},
      {Arg(std::string("str")), {"str"}},
      {Arg(int64_t{-42}), {"-42"}},
      {Arg(7u), {"7"}},
      {Arg(true), {"1"}},
      {Arg(false), {"0"}},
      {Arg(1.5), {"1.5"}},
      {Arg(0.1), {"0.1"}},
      {Arg(1e21), {"1000000000000000000000"}},
      {Arg(std::map<std::string, std::string>{{"b", "2"}, {"a", "1"}}), {"a", "1", "b", "2"}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.arg.parts(), c.parts);
}

TEST_F(RedisDBTest, CleanupClosesAndASecondRunLogsTheError) {
  auto capture = std::make_shared<testing::CapturedLines>();
  logger::SetOutput(capture);
  auto provided = Provide(SingleConfig({server_.addr()}));
  ASSERT_TRUE(provided.ok()) << provided.error().Text();
  auto [client, cleanup] = std::move(*provided);
  ASSERT_NE(client, nullptr);
  EXPECT_TRUE(IsNil(client->Get(kCtx, "k").Err()));

  cleanup();
  EXPECT_EQ(capture->Text(), "");
  auto after = client->Get(kCtx, "k");
  EXPECT_EQ(after.Err().Text(), "redis: client is closed");

  cleanup();
  logger::SetOutput(nullptr);
  EXPECT_THAT(capture->Text(), HasSubstr("redis close error: redis: client is closed"));
  EXPECT_THAT(capture->Text(), HasSubstr("level=error"));
}

TEST(ProvideTest, FailureGivesTheErrorAndNothingToCleanUp) {
  auto provided = Provide(SingleConfig({ClosedAddr()}));
  ASSERT_FALSE(provided.ok());
  EXPECT_THAT(provided.error().Text(), StartsWith("Redis客户端Ping错误: dial tcp 127.0.0.1:"));
}

}  // namespace
}  // namespace ostrel::init::redisdb
