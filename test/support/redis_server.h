// Real redis-server peers for tests: one node on a free loopback port (optionally with a
// password), or a 3-node cluster made with `redis-cli --cluster create`. Every process runs in its
// own temporary directory and is stopped by its own handle when the fixture is destroyed.
// Command() talks to a node directly (hiredis), so tests can steer a peer without the code under
// test. Not thread-safe: one owner.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "test/support/process.h"

namespace ostrel::testing {

// A reply flattened for assertions: error replies set error and keep their text in text;
// arrays keep their elements' texts (nested arrays are flattened).
struct RedisReply {
  bool error = false;
  bool nil = false;
  std::string text;
  std::vector<std::string> elements;
};

// Sends one command to 127.0.0.1:port (AUTH first when password is set).
RedisReply RedisCommand(int port, const std::vector<std::string>& args,
                        const std::string& password = "");

class RedisServer {
 public:
  RedisServer() = default;
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;
  ~RedisServer();

  // Starts a node; extra_config lines go into its configuration file. False when it did not
  // come up (the log is printed).
  bool Start(const std::string& password = "", const std::vector<std::string>& extra_config = {},
             int port = 0);
  void Stop();

  int port() const { return port_; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  RedisReply Command(const std::vector<std::string>& args) const {
    return RedisCommand(port_, args, password_);
  }

 private:
  ChildProcess process_;
  std::string dir_;
  std::string password_;
  int port_ = 0;
};

class RedisCluster {
 public:
  RedisCluster() = default;
  RedisCluster(const RedisCluster&) = delete;
  RedisCluster& operator=(const RedisCluster&) = delete;

  // Starts three nodes, joins them with all 16384 slots spread over them and waits (bounded)
  // until every node reports cluster_state:ok and sees all three masters.
  bool Start();
  void Stop();

  std::vector<std::string> addrs() const;
  std::vector<int> ports() const;
  RedisServer& node(size_t i) { return *nodes_.at(i); }
  // The index of the node serving slot, or -1.
  int NodeOfSlot(int slot) const;
  // The node id of node i (CLUSTER MYID).
  std::string NodeId(size_t i) const;

 private:
  std::vector<std::unique_ptr<RedisServer>> nodes_;
};

}  // namespace ostrel::testing
