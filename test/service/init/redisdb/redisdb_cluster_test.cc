// The facade in cluster mode against one real 3-node cluster, made once for the whole binary.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "service/init/redisdb/cluster.h"
#include "service/init/redisdb/redisdb.h"
#include "test/support/process.h"
#include "test/support/redis_server.h"

namespace ostrel::init::redisdb {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

const Context kCtx = Context::Background();

testing::RedisCluster* cluster = nullptr;

class ClusterEnvironment final : public ::testing::Environment {
 public:
  void SetUp() override {
    cluster = new testing::RedisCluster();
    ASSERT_TRUE(cluster->Start()) << "could not make the 3-node cluster";
  }
  void TearDown() override {
    delete cluster;
    cluster = nullptr;
  }
};
[[maybe_unused]] const auto* const environment =
    ::testing::AddGlobalTestEnvironment(new ClusterEnvironment());

config::Redis ClusterConfig(std::vector<std::string> addrs, std::string password = "") {
  config::Redis cfg;
  cfg.Type = "cluster";
  cfg.Addrs = std::move(addrs);
  cfg.Password = std::move(password);
  cfg.PoolSize = 2;
  return cfg;
}

// A client whose router the test can reach, to look at or spoil its slot map.
struct Routed {
  std::shared_ptr<internal::ClusterClient> router;
  std::shared_ptr<RedisClusterClient> client;
};
Routed MakeRouted() {
  internal::Options opt;
  opt.pool_size = 2;
  auto router = std::make_shared<internal::ClusterClient>(cluster->addrs(), opt);
  return {router, std::make_shared<RedisClusterClient>(router)};
}

// The node that holds key, asked of each node directly (the others answer MOVED).
int NodeHolding(const std::string& key, const std::string& value) {
  for (size_t i = 0; i < 3; ++i) {
    const auto reply = cluster->node(i).Command({"GET", key});
    if (!reply.error && reply.text == value) return static_cast<int>(i);
  }
  return -1;
}

class ClusterTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(cluster, nullptr); }
};

TEST_F(ClusterTest, KeySlotMatchesTheServer) {
  // Empty tags, nested braces and tags in the middle follow the server's own rule.
  for (const std::string key :
       {"", "foo", "123456789", "{user1000}.following", "{user1000}.followers", "foo{}{bar}",
        "foo{{bar}}zap", "foo{bar}{zap}", "{}", "{", "}{a}", "\xff\x01\x80", "authToken"}) {
    const auto reply = cluster->node(0).Command({"CLUSTER", "KEYSLOT", key});
    ASSERT_FALSE(reply.error) << reply.text;
    EXPECT_EQ(std::to_string(internal::KeySlot(key)), reply.text) << key;
  }
}

TEST_F(ClusterTest, KeysOnEveryNodeAreWrittenAndRead) {
  auto client = NewRedisDB(ClusterConfig(cluster->addrs()));
  ASSERT_TRUE(client.ok()) << client.error().Text();
  EXPECT_NE(std::dynamic_pointer_cast<RedisClusterClient>(*client), nullptr);
  std::set<int> nodes;
  for (int i = 0; i < 40; ++i) {
    const std::string key = "spread-" + std::to_string(i);
    const std::string value = "v" + std::to_string(i);
    auto set = (*client)->Set(kCtx, key, value, {});
    ASSERT_FALSE(set.Err()) << key << ": " << set.Err().Text();
    EXPECT_EQ((*client)->Get(kCtx, key).Val(), value);
    nodes.insert(NodeHolding(key, value));
  }
  EXPECT_EQ(nodes, (std::set<int>{0, 1, 2}));

  for (int i = 0; i < 12; ++i) {
    const std::string key = "hash-" + std::to_string(i);
    ASSERT_FALSE((*client)->HSet(kCtx, key, {"f", i, "g", "x"}).Err());
    EXPECT_EQ((*client)->HGet(kCtx, key, "f").Val(), std::to_string(i));
    EXPECT_TRUE(IsNil((*client)->HGet(kCtx, key, "nope").Err()));
    EXPECT_EQ((*client)->HGetAll(kCtx, key).Val().size(), 2u);
  }
  EXPECT_TRUE(IsNil((*client)->Get(kCtx, "spread-missing").Err()));
  EXPECT_FALSE((*client)->Close());
}

TEST_F(ClusterTest, HashTagsKeepKeysInOneSlot) {
  auto client = NewRedisDB(ClusterConfig(cluster->addrs()));
  ASSERT_TRUE(client.ok()) << client.error().Text();
  ASSERT_EQ(internal::KeySlot("{proj42}.a"), internal::KeySlot("{proj42}.b"));
  ASSERT_FALSE((*client)->Set(kCtx, "{proj42}.a", "1", {}).Err());
  ASSERT_FALSE((*client)->Set(kCtx, "{proj42}.b", "2", {}).Err());
  EXPECT_EQ((*client)->Exists(kCtx, {"{proj42}.a", "{proj42}.b"}).Val(), 2);
  EXPECT_EQ((*client)->Del(kCtx, {"{proj42}.a", "{proj42}.b"}).Val(), 2);

  // Keys of different slots in one command are the server's business: its refusal comes back.
  ASSERT_NE(internal::KeySlot("a"), internal::KeySlot("b"));
  EXPECT_THAT((*client)->Del(kCtx, {"a", "b"}).Err().Text(), StartsWith("CROSSSLOT"));
  (void)(*client)->Close();  // done: the test checks nothing of the close
}

TEST_F(ClusterTest, StaleMapFollowsMoved) {
  auto [router, client] = MakeRouted();
  ASSERT_FALSE(client->Ping(kCtx).Err());
  const std::vector<std::string> keys = {"moved-a", "moved-b", "moved-c", "moved-d", "moved-e"};
  for (const auto& key : keys) ASSERT_FALSE(client->Set(kCtx, key, key + "!", {}).Err());

  // Point each key's slot at a node that does not serve it.
  auto spoil = [&, router = router] {
    std::map<int, std::string> right;
    for (const auto& key : keys) {
      const int slot = internal::KeySlot(key);
      right[slot] = router->SlotOwner(slot);
      const int owner = cluster->NodeOfSlot(slot);
      router->SetSlotOwner(slot, cluster->node((static_cast<size_t>(owner) + 1) % 3).addr());
    }
    return right;
  };

  auto right = spoil();
  for (const auto& key : keys) EXPECT_EQ(client->Get(kCtx, key).Val(), key + "!");
  for (const auto& [slot, addr] : right) EXPECT_EQ(router->SlotOwner(slot), addr) << slot;

  spoil();
  Pipeliner pipe = client->Pipeline();
  std::vector<std::shared_ptr<StringCmd>> gets;
  for (const auto& key : keys) gets.push_back(pipe.Get(kCtx, key));
  EXPECT_FALSE(pipe.Exec(kCtx));
  for (size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(gets[i]->Val(), keys[i] + "!");

  // A transaction sent to the wrong node is refused while queueing and runs once, elsewhere.
  spoil();
  Pipeliner tx = client->TxPipeline();
  auto first = tx.SetNX(kCtx, "{moved-a}.once", "x", {});
  auto get = tx.Get(kCtx, "moved-a");
  EXPECT_FALSE(tx.Exec(kCtx));
  EXPECT_TRUE(first->Val());
  EXPECT_EQ(get->Val(), "moved-a!");
  EXPECT_FALSE(client->Close());
}

TEST_F(ClusterTest, SlotMigrationFollowsAskThenMoved) {
  auto [router, client] = MakeRouted();
  const std::string key = "migrating";
  const int slot = internal::KeySlot(key);
  const int from = cluster->NodeOfSlot(slot);
  ASSERT_GE(from, 0);
  const size_t a = static_cast<size_t>(from);
  const size_t b = (a + 1) % 3;
  const size_t c = (a + 2) % 3;
  const std::string slot_text = std::to_string(slot);

  ASSERT_FALSE(client->Set(kCtx, key, "old", {}).Err());
  ASSERT_FALSE(cluster->node(b)
                   .Command({"CLUSTER", "SETSLOT", slot_text, "IMPORTING", cluster->NodeId(a)})
                   .error);
  ASSERT_FALSE(cluster->node(a)
                   .Command({"CLUSTER", "SETSLOT", slot_text, "MIGRATING", cluster->NodeId(b)})
                   .error);

  // A key the old owner lacks now lives on the new one: the old owner answers ASK.
  const std::string fresh = "{migrating}.new";
  auto set = client->Set(kCtx, fresh, "new", {});
  ASSERT_FALSE(set.Err()) << set.Err().Text();
  EXPECT_EQ(cluster->node(b).Command({"CLUSTER", "COUNTKEYSINSLOT", slot_text}).text, "1");
  EXPECT_EQ(client->Get(kCtx, fresh).Val(), "new");
  EXPECT_EQ(client->Get(kCtx, key).Val(), "old");
  Pipeliner pipe = client->Pipeline();
  auto piped = pipe.Get(kCtx, fresh);
  EXPECT_FALSE(pipe.Exec(kCtx));
  EXPECT_EQ(piped->Val(), "new");
  EXPECT_EQ(router->SlotOwner(slot), cluster->node(a).addr());  // ASK leaves the map alone

  // Finish the move; the old owner now answers MOVED and the map follows.
  const auto migrated =
      cluster->node(a).Command({"MIGRATE", "127.0.0.1", std::to_string(cluster->node(b).port()), "",
                                "0", "5000", "KEYS", key});
  ASSERT_FALSE(migrated.error) << migrated.text;
  for (size_t n : {b, a, c}) {
    ASSERT_FALSE(cluster->node(n)
                     .Command({"CLUSTER", "SETSLOT", slot_text, "NODE", cluster->NodeId(b)})
                     .error);
  }
  auto got = client->Get(kCtx, key);
  EXPECT_FALSE(got.Err()) << got.Err().Text();
  EXPECT_EQ(got.Val(), "old");
  EXPECT_EQ(router->SlotOwner(slot), cluster->node(b).addr());
  EXPECT_FALSE(client->Close());
}

TEST_F(ClusterTest, RedirectLoopIsBounded) {
  auto [router, client] = MakeRouted();
  ASSERT_FALSE(client->Ping(kCtx).Err());
  // Half a migration: the owner sends missing keys to a node that sends them straight back.
  const std::string key = "loop-key";
  const std::string slot_text = std::to_string(internal::KeySlot(key));
  const size_t a = static_cast<size_t>(cluster->NodeOfSlot(internal::KeySlot(key)));
  const size_t b = (a + 1) % 3;
  ASSERT_FALSE(cluster->node(a)
                   .Command({"CLUSTER", "SETSLOT", slot_text, "MIGRATING", cluster->NodeId(b)})
                   .error);
  auto got = client->Get(kCtx, key);
  EXPECT_THAT(got.Err().Text(), ::testing::AnyOf(StartsWith("MOVED "), StartsWith("ASK ")));
  ASSERT_FALSE(cluster->node(a).Command({"CLUSTER", "SETSLOT", slot_text, "STABLE"}).error);
  EXPECT_TRUE(IsNil(client->Get(kCtx, key).Err()));
  (void)client->Close();  // done: the test checks nothing of the close
}

TEST_F(ClusterTest, TransactionsRunPerSlot) {
  auto client = NewRedisDB(ClusterConfig(cluster->addrs()));
  ASSERT_TRUE(client.ok()) << client.error().Text();
  Pipeliner tx = (*client)->TxPipeline();
  std::vector<std::shared_ptr<StringCmd>> gets;
  for (int i = 0; i < 6; ++i) {
    const std::string key = "tx-" + std::to_string(i);
    (void)tx.HSet(kCtx, key, {"f", i});
    gets.push_back(tx.HGet(kCtx, key, "f"));
  }
  EXPECT_FALSE(tx.Exec(kCtx));
  for (int i = 0; i < 6; ++i) EXPECT_EQ(gets[static_cast<size_t>(i)]->Val(), std::to_string(i));
  (void)(*client)->Close();  // done: the test checks nothing of the close
}

TEST_F(ClusterTest, Seeds) {
  const auto addrs = cluster->addrs();
  const std::string closed = "127.0.0.1:" + std::to_string(testing::FreePort());
  auto one_good = NewRedisDB(ClusterConfig({closed, addrs[2]}));
  ASSERT_TRUE(one_good.ok()) << one_good.error().Text();
  EXPECT_FALSE((*one_good)->Set(kCtx, "seed-key", "x", {}).Err());
  (void)(*one_good)->Close();  // done: the test checks nothing of the close

  auto none = NewRedisDB(ClusterConfig({closed}));
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Text(),
            "Redis客户端Ping错误: dial tcp " + closed + ": Connection refused");

  auto wrong_password = NewRedisDB(ClusterConfig(addrs, "not-set-here"));
  ASSERT_FALSE(wrong_password.ok());
  EXPECT_THAT(wrong_password.error().Text(), StartsWith("Redis客户端Ping错误: ERR AUTH"));

  auto no_addrs = NewRedisDB(ClusterConfig({}));
  ASSERT_FALSE(no_addrs.ok());
  EXPECT_THAT(no_addrs.error().Text(), StartsWith("Redis客户端Ping错误: "));
}

TEST_F(ClusterTest, ConcurrentUseAndClose) {
  auto client = NewRedisDB(ClusterConfig(cluster->addrs()));
  ASSERT_TRUE(client.ok()) << client.error().Text();
  std::atomic<int> wrong{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 6; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 60; ++i) {
          const std::string key = "conc-" + std::to_string(t) + "-" + std::to_string(i % 7);
          const std::string value = std::to_string(i);
          if ((*client)->HSet(kCtx, key, {"f", value}).Err()) ++wrong;
          if ((*client)->HGet(kCtx, key, "f").Val() != value) ++wrong;
        }
      });
    }
  }
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_FALSE((*client)->Close());
  EXPECT_EQ((*client)->Get(kCtx, "conc-0-0").Err().Text(), "redis: client is closed");
  EXPECT_EQ((*client)->Close().Text(), "redis: client is closed");
}

}  // namespace
}  // namespace ostrel::init::redisdb
