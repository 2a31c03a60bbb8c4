// Connections to one Redis node over hiredis, and the bounded pool that shares them.
//
// Conn is one hiredis context: not thread-safe, used by one caller at a time. Pool is
// thread-safe: Roundtrip takes a connection (dialling one when fewer than the pool's size exist,
// waiting otherwise), sends a batch of commands in one write and reads one reply per command.
#pragma once

#include <absl/base/thread_annotations.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "service/errors/result.h"
#include "service/init/redisdb/redisdb.h"
#include "service/util/sync/mutex.h"

struct redisContext;

namespace ostrel::init::redisdb::internal {

using Args = std::vector<std::string>;

struct Options {
  std::string password;  // AUTH on every new connection when not empty
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
  std::chrono::milliseconds read_write_timeout{std::chrono::seconds(10)};
  int pool_size = 0;  // 0: 10 per CPU
  // How long a caller waits for a connection when all are in use.
  std::chrono::milliseconds pool_timeout{std::chrono::seconds(11)};
};

// The pool size used when the configuration leaves it at 0: 10 connections per CPU.
int DefaultPoolSize();

// "host:port" (or "[v6]:port") split into its parts.
struct HostPort {
  std::string host;
  int port = 0;
};
Result<HostPort> ParseAddr(const std::string& addr);

// A network failure. retryable: nothing of the batch reached the server or was answered (the
// dial failed or the server closed the connection), so the batch may be sent again elsewhere.
struct NetError final : errors::ErrorValue {
  std::string text;
  bool retryable = false;
  std::string Text() const override { return text; }
};
bool IsRetryable(const Error& err);

class Conn {
 public:
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Connects with the options' time-outs and authenticates.
  static Result<std::unique_ptr<Conn>> Dial(const std::string& addr, const Options& opt);

  // Writes all commands at once and reads one reply per command. An I/O error breaks the
  // connection (broken() turns true) and fails the whole batch.
  Result<std::vector<Reply>> Roundtrip(const std::vector<const Args*>& cmds);

  bool broken() const { return broken_; }
  // True when the last failure was the server closing the connection or resetting it: nothing
  // of the batch was answered, so a fresh connection may safely try again.
  bool closed_by_peer() const { return closed_by_peer_; }

 private:
  Conn(redisContext* ctx, std::string addr) : ctx_(ctx), addr_(std::move(addr)) {}
  Error IoError();

  redisContext* ctx_;
  std::string addr_;
  bool broken_ = false;
  bool closed_by_peer_ = false;
};

class Pool {
 public:
  Pool(std::string addr, Options opt);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  const std::string& addr() const { return addr_; }

  // Runs one batch on a pooled connection. A connection the server has closed while idle is
  // replaced once.
  Result<std::vector<Reply>> Roundtrip(const std::vector<const Args*>& cmds);

  // Closes the idle connections now and those in use when they come back. A second Close
  // returns ErrClosed.
  Error Close() ABSL_LOCKS_EXCLUDED(mu_);

  // Number of connections open (idle and in use), for tests.
  int Open() const ABSL_LOCKS_EXCLUDED(mu_);

 private:
  struct Taken {
    std::unique_ptr<Conn> conn;
    bool reused = false;
  };
  Result<Taken> Take() ABSL_LOCKS_EXCLUDED(mu_);
  void Give(std::unique_ptr<Conn> conn) ABSL_LOCKS_EXCLUDED(mu_);

  const std::string addr_;
  const Options opt_;
  mutable util::sync::Mutex mu_;
  util::sync::CondVar freed_;
  std::vector<std::unique_ptr<Conn>> idle_ ABSL_GUARDED_BY(mu_);
  int open_ ABSL_GUARDED_BY(mu_) = 0;  // idle + in use + being dialled
  bool closed_ ABSL_GUARDED_BY(mu_) = false;
};

}  // namespace ostrel::init::redisdb::internal
