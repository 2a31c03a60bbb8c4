// The Redis facade: one Client for the platform's Redis, whether it is a single node or a cluster.
//
// NewRedisDB picks the mode from config::Redis, pings once and hands back a Client. Every
// operation returns a result object (IntCmd, StringCmd, ...) carrying the reply and the error; a
// key or hash field that does not exist gives the error "redis: nil" (test it with IsNil).
// Pipeline and TxPipeline queue commands and send them together on Exec.
//
// Thread-safety: a Client is safe for concurrent use; each call takes a pooled connection for its
// duration (single node: up to PoolSize connections; cluster: up to PoolSize per node). A
// Pipeliner belongs to the one caller that made it. Result objects are plain values.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/config/config.h"
#include "service/errors/errors.h"
#include "service/errors/provided.h"
#include "service/errors/result.h"
#include "service/util/context/context.h"

namespace ostrel::init::redisdb {

// The error of a missing key or field: "redis: nil".
extern const Error Nil;
bool IsNil(const Error& err);

// The error of an operation on a closed client: "redis: client is closed".
extern const Error ErrClosed;

// A reply as the server sent it (RESP2), owned.
struct Reply {
  enum class Type { kNil, kStatus, kError, kInteger, kString, kArray };
  Type type = Type::kNil;
  std::string str;  // status, error or bulk string
  int64_t integer = 0;
  std::vector<Reply> elements;
};

// One command argument. Numbers and booleans are written as Redis expects them ("1"/"0" for
// booleans); a map expands into field, value, field, value (for HSet and HMSet).
class Arg {
 public:
  Arg(std::string s) : parts_{std::move(s)} {}         // NOLINT: implicit by design
  Arg(std::string_view s) : parts_{std::string(s)} {}  // NOLINT
  Arg(const char* s) : parts_{std::string(s)} {}       // NOLINT
  Arg(bool b) : parts_{b ? "1" : "0"} {}               // NOLINT
  template <std::integral T>
  requires(!std::same_as<T, bool>) Arg(T n) : parts_{std::to_string(n)} {}  // NOLINT
  Arg(double d);                                                            // NOLINT
  Arg(const std::map<std::string, std::string>& fields);                    // NOLINT

  const std::vector<std::string>& parts() const { return parts_; }

 private:
  std::vector<std::string> parts_;
};

// A command and its result. Subclasses read the reply into their value.
class Cmd {
 public:
  explicit Cmd(std::vector<std::string> args) : args_(std::move(args)) {}
  virtual ~Cmd() = default;

  const std::vector<std::string>& Args() const { return args_; }
  const Error& Err() const { return err_; }
  void SetErr(Error err) { err_ = std::move(err); }
  // Fills value and error from the reply (an error reply becomes the error).
  void SetReply(const Reply& reply);

 protected:
  // Reads a non-error reply; returns an error when its shape does not fit.
  virtual Error ReadReply(const Reply& reply) = 0;

 private:
  std::vector<std::string> args_;
  Error err_;
};

template <class T>
class ValueCmd : public Cmd {
 public:
  using Cmd::Cmd;
  const T& Val() const { return val_; }

 protected:
  T val_{};
};

class IntCmd final : public ValueCmd<int64_t> {
 public:
  using ValueCmd::ValueCmd;

 protected:
  Error ReadReply(const Reply& reply) override;
};

// A bulk string reply; nil gives "redis: nil" and an empty value.
class StringCmd final : public ValueCmd<std::string> {
 public:
  using ValueCmd::ValueCmd;

 protected:
  Error ReadReply(const Reply& reply) override;
};

// A status reply such as "OK" or "PONG".
class StatusCmd final : public ValueCmd<std::string> {
 public:
  using ValueCmd::ValueCmd;

 protected:
  Error ReadReply(const Reply& reply) override;
};

// "OK" or 1 is true; nil or 0 is false (nil is not an error here).
class BoolCmd final : public ValueCmd<bool> {
 public:
  using ValueCmd::ValueCmd;

 protected:
  Error ReadReply(const Reply& reply) override;
};

class StringStringMapCmd final : public ValueCmd<std::map<std::string, std::string>> {
 public:
  using ValueCmd::ValueCmd;

 protected:
  Error ReadReply(const Reply& reply) override;
};

// One entry per requested field; std::nullopt where the field is missing.
class SliceCmd final : public ValueCmd<std::vector<std::optional<std::string>>> {
 public:
  using ValueCmd::ValueCmd;

 protected:
  Error ReadReply(const Reply& reply) override;
};

// A reply kept as it came (for commands the facade has no typed result for).
class ReplyCmd final : public ValueCmd<Reply> {
 public:
  using ValueCmd::ValueCmd;

 protected:
  Error ReadReply(const Reply& reply) override;
};

// Sends commands: the wrapped platform client (single node or cluster).
class Executor {
 public:
  virtual ~Executor() = default;
  // Runs one command and stores its reply or error in cmd.
  virtual void Process(const Context& ctx, Cmd& cmd) = 0;
  // Sends the commands together (tx: inside MULTI ... EXEC) and fills each of them.
  virtual void ProcessPipeline(const Context& ctx, const std::vector<std::shared_ptr<Cmd>>& cmds,
                               bool tx) = 0;
  // Closes every connection; later commands fail with ErrClosed. A second Close reports
  // ErrClosed.
  virtual Error Close() = 0;
};

// Expiration value that keeps the key's current time to live (SET ... KEEPTTL).
inline constexpr std::chrono::milliseconds KeepTTL{-1};

// Commands queued for one Exec. Each queueing call returns the command whose value and error are
// filled in by Exec. Not thread-safe: one owner.
class Pipeliner {
 public:
  Pipeliner(std::shared_ptr<Executor> executor, bool tx)
      : executor_(std::move(executor)), tx_(tx) {}

  std::shared_ptr<IntCmd> Del(const Context& ctx, const std::vector<std::string>& keys);
  std::shared_ptr<IntCmd> Exists(const Context& ctx, const std::vector<std::string>& keys);
  std::shared_ptr<StringCmd> Get(const Context& ctx, const std::string& key);
  std::shared_ptr<IntCmd> HDel(const Context& ctx, const std::string& key,
                               const std::vector<std::string>& fields);
  std::shared_ptr<StringCmd> HGet(const Context& ctx, const std::string& key,
                                  const std::string& field);
  std::shared_ptr<StringStringMapCmd> HGetAll(const Context& ctx, const std::string& key);
  std::shared_ptr<SliceCmd> HMGet(const Context& ctx, const std::string& key,
                                  const std::vector<std::string>& fields);
  std::shared_ptr<BoolCmd> HMSet(const Context& ctx, const std::string& key,
                                 const std::vector<Arg>& values);
  std::shared_ptr<IntCmd> HSet(const Context& ctx, const std::string& key,
                               const std::vector<Arg>& values);
  std::shared_ptr<BoolCmd> HSetNX(const Context& ctx, const std::string& key,
                                  const std::string& field, const Arg& value);
  std::shared_ptr<StatusCmd> Set(const Context& ctx, const std::string& key, const Arg& value,
                                 std::chrono::milliseconds expiration);
  std::shared_ptr<BoolCmd> SetNX(const Context& ctx, const std::string& key, const Arg& value,
                                 std::chrono::milliseconds expiration);

  // Sends everything queued, fills each command and empties the queue. Returns the error of the
  // first command that failed ("redis: nil" included), or no error.
  Error Exec(const Context& ctx);
  void Discard() { cmds_.clear(); }
  size_t Len() const { return cmds_.size(); }

 private:
  template <class C>
  std::shared_ptr<C> Queue(std::vector<std::string> args);

  std::shared_ptr<Executor> executor_;
  bool tx_;
  std::vector<std::shared_ptr<Cmd>> cmds_;
};

// The facade. The operations are virtual so that tests of callers can replace single ones.
class Client {
 public:
  explicit Client(std::shared_ptr<Executor> executor) : executor_(std::move(executor)) {}
  virtual ~Client() = default;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  virtual IntCmd Del(const Context& ctx, const std::vector<std::string>& keys);
  virtual IntCmd Exists(const Context& ctx, const std::vector<std::string>& keys);
  virtual StringCmd Get(const Context& ctx, const std::string& key);
  virtual IntCmd HDel(const Context& ctx, const std::string& key,
                      const std::vector<std::string>& fields);
  virtual StringCmd HGet(const Context& ctx, const std::string& key, const std::string& field);
  virtual StringStringMapCmd HGetAll(const Context& ctx, const std::string& key);
  virtual SliceCmd HMGet(const Context& ctx, const std::string& key,
                         const std::vector<std::string>& fields);
  // values: field, value, field, value, ... or maps (see Arg).
  virtual BoolCmd HMSet(const Context& ctx, const std::string& key, const std::vector<Arg>& values);
  virtual IntCmd HSet(const Context& ctx, const std::string& key, const std::vector<Arg>& values);
  virtual BoolCmd HSetNX(const Context& ctx, const std::string& key, const std::string& field,
                         const Arg& value);
  virtual Pipeliner Pipeline();
  // expiration 0: no expiry; KeepTTL keeps the current one.
  virtual StatusCmd Set(const Context& ctx, const std::string& key, const Arg& value,
                        std::chrono::milliseconds expiration);
  virtual BoolCmd SetNX(const Context& ctx, const std::string& key, const Arg& value,
                        std::chrono::milliseconds expiration);
  virtual Pipeliner TxPipeline();

  virtual StatusCmd Ping(const Context& ctx);
  // Any command, for what the facade has no typed operation for (tests, administration).
  virtual ReplyCmd Do(const Context& ctx, const std::vector<std::string>& args);
  // Closes the connections; a second Close reports ErrClosed.
  virtual Error Close();

 protected:
  const std::shared_ptr<Executor>& executor() const { return executor_; }

 private:
  std::shared_ptr<Executor> executor_;
};

// Single-node mode: wraps a pool of connections to one address.
class RedisClient final : public Client {
 public:
  using Client::Client;
};

// Cluster mode: wraps the slot-routing client with a pool per node.
class RedisClusterClient final : public Client {
 public:
  using Client::Client;
};

// Connects according to cfg (Type "cluster" in any case: cluster mode; anything else: single
// node at the first of Addrs) and sends PING. On failure the error is
// "Redis客户端Ping错误: <cause>" and the connections made so far are already released.
Result<std::shared_ptr<Client>> NewRedisDB(const config::Redis& cfg);

// The clean-up of a facade: closes it, logging "redis close error: <text>" when that fails.
std::function<void()> NewCleanup(std::shared_ptr<Client> client);

// The provider shape of start-up: the facade with its clean-up, or NewRedisDB's error (it has
// released everything already: nothing to clean up).
Result<Provided<std::shared_ptr<Client>>> Provide(const config::Redis& cfg);

}  // namespace ostrel::init::redisdb
