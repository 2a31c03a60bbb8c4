/*
 * Builds Redis commands from typed calls, passes them to an executor and reads the replies into
 * typed results. A direct call goes through Run and is answered before it returns, while a
 * pipeline call only queues a command that Exec later sends and fills. Both build their arguments
 * with the same helpers, so a command has one form on the wire either way. NewRedisDB chooses the
 * executor, single node or cluster, and the code above it does not depend on which one it got.
 */
#include "service/init/redisdb/redisdb.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "service/init/redisdb/cluster.h"
#include "service/init/redisdb/conn.h"
#include "service/init/redisdb/node.h"
#include "service/logger/logger.h"
#include "service/util/text/strings.h"

namespace ostrel::init::redisdb {

const Error Nil = Error::Message("redis: nil");
const Error ErrClosed = Error::Message("redis: client is closed");

bool IsNil(const Error& err) { return err.Is(Nil); }

// The shortest text that reads back as d, never in exponent form (1e21 is written out).
Arg::Arg(double d) {
  // Fixed notation can need over 300 characters, for the largest doubles as well as the smallest,
  // and 512 holds them all. 0.1 is written as "0.1".
  char buf[512];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  parts_.emplace_back(buf, ec == std::errc() ? end : buf);
}

// Fields come out in the map's sorted order, {b:2, a:1} as a, 1, b, 2; an empty map adds no
// arguments at all.
Arg::Arg(const std::map<std::string, std::string>& fields) {
  parts_.reserve(fields.size() * 2);
  for (const auto& [field, value] : fields) {
    parts_.push_back(field);
    parts_.push_back(value);
  }
}

// ---- result objects ----

namespace {

// The number is the position in Reply::Type, so an array where an integer was expected reports
// type 5.
Error UnexpectedReply(const Reply& reply) {
  return errors::Errorf("redis: unexpected reply type {}", static_cast<int>(reply.type));
}

std::vector<std::string> Command(std::initializer_list<std::string_view> head,
                                 const std::vector<std::string>& tail = {}) {
  // Copies the views into owned strings, so the command does not depend on the caller's key or
  // fields after this.
  std::vector<std::string> args(head.begin(), head.end());
  args.insert(args.end(), tail.begin(), tail.end());
  return args;
}

// Flattens each value's parts in order: "a", 1 and the map {b:2} after HSET h give HSET h a 1 b 2.
void AppendArgs(std::vector<std::string>& args, const std::vector<Arg>& values) {
  for (const auto& v : values) args.insert(args.end(), v.parts().begin(), v.parts().end());
}

std::vector<std::string> SetArgs(std::string_view name, const std::string& key, const Arg& value,
                                 std::chrono::milliseconds expiration) {
  std::vector<std::string> args{std::string(name), key};
  args.insert(args.end(), value.parts().begin(), value.parts().end());
  // KeepTTL is -1 ms, so it is matched before the test for a positive time. Zero and other
  // negative values add no option. 2000 ms becomes EX 2 and 1500 ms becomes PX 1500.
  if (expiration == KeepTTL) {
    args.emplace_back("KEEPTTL");
  } else if (expiration.count() > 0) {
    // Whole seconds go as EX, anything finer as PX.
    if (expiration.count() % 1000 == 0) {
      args.emplace_back("EX");
      args.push_back(std::to_string(expiration.count() / 1000));
    } else {
      args.emplace_back("PX");
      args.push_back(std::to_string(expiration.count()));
    }
  }
  return args;
}

// SETNX cannot carry an expiry, so any other expiration uses SET with NX: 1500 ms gives SET key
// value PX 1500 NX. The two forms answer differently, 1 or 0 against OK or nil, and BoolCmd reads
// both.
std::vector<std::string> SetNXArgs(const std::string& key, const Arg& value,
                                   std::chrono::milliseconds expiration) {
  if (expiration.count() == 0) {
    std::vector<std::string> args{"SETNX", key};
    args.insert(args.end(), value.parts().begin(), value.parts().end());
    return args;
  }
  auto args = SetArgs("SET", key, value, expiration);
  args.emplace_back("NX");
  return args;
}

}  // namespace

// An error reply leaves the value as it was. Otherwise ReadReply's result replaces any earlier
// error, so a command that is sent again and succeeds ends up without one.
void Cmd::SetReply(const Reply& reply) {
  if (reply.type == Reply::Type::kError) {
    err_ = Error::Message(reply.str);
    return;
  }
  err_ = ReadReply(reply);
}

Error IntCmd::ReadReply(const Reply& reply) {
  if (reply.type != Reply::Type::kInteger) return UnexpectedReply(reply);
  val_ = reply.integer;
  return Error();
}

// Clears the value on nil, so a reused command does not keep an old string next to the error.
Error StringCmd::ReadReply(const Reply& reply) {
  switch (reply.type) {
    case Reply::Type::kNil:
      val_.clear();
      return Nil;
    case Reply::Type::kString:
    case Reply::Type::kStatus:
      val_ = reply.str;
      return Error();
    case Reply::Type::kInteger:
      val_ = std::to_string(reply.integer);
      return Error();
    default:
      return UnexpectedReply(reply);
  }
}

Error StatusCmd::ReadReply(const Reply& reply) {
  if (reply.type == Reply::Type::kNil) return Nil;
  if (reply.type != Reply::Type::kStatus && reply.type != Reply::Type::kString) {
    return UnexpectedReply(reply);
  }
  val_ = reply.str;
  return Error();
}

// Covers three kinds of answer: OK from HMSET, 1 or 0 from HSETNX, and nil from SET with NX when
// the key already exists. An integer other than 1 reads as false.
Error BoolCmd::ReadReply(const Reply& reply) {
  switch (reply.type) {
    case Reply::Type::kNil:
      val_ = false;
      return Error();
    case Reply::Type::kStatus:
      val_ = reply.str == "OK";
      return Error();
    case Reply::Type::kInteger:
      val_ = reply.integer == 1;
      return Error();
    default:
      return UnexpectedReply(reply);
  }
}

Error StringStringMapCmd::ReadReply(const Reply& reply) {
  // The reply is a flat list of field, value pairs, and an odd count would make the loop read past
  // its end. A missing key comes as an empty array, so the result is an empty map without an
  // error.
  if (reply.type != Reply::Type::kArray || reply.elements.size() % 2 != 0) {
    return UnexpectedReply(reply);
  }
  val_.clear();
  for (size_t i = 0; i < reply.elements.size(); i += 2) {
    val_[reply.elements[i].str] = reply.elements[i + 1].str;
  }
  return Error();
}

Error SliceCmd::ReadReply(const Reply& reply) {
  if (reply.type != Reply::Type::kArray) return UnexpectedReply(reply);
  val_.clear();
  val_.reserve(reply.elements.size());
  // Entries keep their positions, so the caller can match them to the requested fields: "1", nil
  // gives {"1", nullopt}.
  for (const auto& e : reply.elements) {
    if (e.type == Reply::Type::kNil) {
      val_.emplace_back(std::nullopt);
    } else {
      val_.emplace_back(e.type == Reply::Type::kInteger ? std::to_string(e.integer) : e.str);
    }
  }
  return Error();
}

Error ReplyCmd::ReadReply(const Reply& reply) {
  val_ = reply;
  return Error();
}

// ---- pipelines ----

template <class C>
std::shared_ptr<C> Pipeliner::Queue(std::vector<std::string> args) {
  // The queue and the caller share one object, which is how the caller sees the result after Exec.
  // Until then it holds a default value and no error.
  auto cmd = std::make_shared<C>(std::move(args));
  cmds_.push_back(cmd);
  return cmd;
}

// The context is unused here, as in the other queueing calls, because nothing is sent; the one
// given to Exec goes to the executor.
std::shared_ptr<IntCmd> Pipeliner::Del(const Context&, const std::vector<std::string>& keys) {
  return Queue<IntCmd>(Command({"DEL"}, keys));
}
std::shared_ptr<IntCmd> Pipeliner::Exists(const Context&, const std::vector<std::string>& keys) {
  return Queue<IntCmd>(Command({"EXISTS"}, keys));
}
std::shared_ptr<StringCmd> Pipeliner::Get(const Context&, const std::string& key) {
  return Queue<StringCmd>(Command({"GET", key}));
}
std::shared_ptr<IntCmd> Pipeliner::HDel(const Context&, const std::string& key,
                                        const std::vector<std::string>& fields) {
  return Queue<IntCmd>(Command({"HDEL", key}, fields));
}
std::shared_ptr<StringCmd> Pipeliner::HGet(const Context&, const std::string& key,
                                           const std::string& field) {
  return Queue<StringCmd>(Command({"HGET", key, field}));
}
std::shared_ptr<StringStringMapCmd> Pipeliner::HGetAll(const Context&, const std::string& key) {
  return Queue<StringStringMapCmd>(Command({"HGETALL", key}));
}
std::shared_ptr<SliceCmd> Pipeliner::HMGet(const Context&, const std::string& key,
                                           const std::vector<std::string>& fields) {
  return Queue<SliceCmd>(Command({"HMGET", key}, fields));
}
std::shared_ptr<BoolCmd> Pipeliner::HMSet(const Context&, const std::string& key,
                                          const std::vector<Arg>& values) {
  auto args = Command({"HMSET", key});
  AppendArgs(args, values);
  return Queue<BoolCmd>(std::move(args));
}
std::shared_ptr<IntCmd> Pipeliner::HSet(const Context&, const std::string& key,
                                        const std::vector<Arg>& values) {
  auto args = Command({"HSET", key});
  AppendArgs(args, values);
  return Queue<IntCmd>(std::move(args));
}
std::shared_ptr<BoolCmd> Pipeliner::HSetNX(const Context&, const std::string& key,
                                           const std::string& field, const Arg& value) {
  auto args = Command({"HSETNX", key, field});
  AppendArgs(args, {value});
  return Queue<BoolCmd>(std::move(args));
}
std::shared_ptr<StatusCmd> Pipeliner::Set(const Context&, const std::string& key, const Arg& value,
                                          std::chrono::milliseconds expiration) {
  return Queue<StatusCmd>(SetArgs("SET", key, value, expiration));
}
std::shared_ptr<BoolCmd> Pipeliner::SetNX(const Context&, const std::string& key, const Arg& value,
                                          std::chrono::milliseconds expiration) {
  return Queue<BoolCmd>(SetNXArgs(key, value, expiration));
}

Error Pipeliner::Exec(const Context& ctx) {
  std::vector<std::shared_ptr<Cmd>> cmds;
  // Emptying the queue before sending means a failed batch is not sent again by the next Exec, and
  // the Pipeliner can be filled anew. With nothing queued the executor is not called, so even a
  // closed client gives no error.
  cmds.swap(cmds_);
  if (cmds.empty()) return Error();
  executor_->ProcessPipeline(ctx, cmds, tx_);
  // Only the first error in queue order is returned; the others stay on their own commands.
  for (const auto& cmd : cmds) {
    if (cmd->Err()) return cmd->Err();
  }
  return Error();
}

// ---- the facade ----

namespace {

template <class C>
C Run(Executor& executor, const Context& ctx, std::vector<std::string> args) {
  // The command lives on this stack frame, so an executor has to finish with it before Process
  // returns.
  C cmd(std::move(args));
  executor.Process(ctx, cmd);
  return cmd;
}

}  // namespace

IntCmd Client::Del(const Context& ctx, const std::vector<std::string>& keys) {
  return Run<IntCmd>(*executor_, ctx, Command({"DEL"}, keys));
}
IntCmd Client::Exists(const Context& ctx, const std::vector<std::string>& keys) {
  return Run<IntCmd>(*executor_, ctx, Command({"EXISTS"}, keys));
}
StringCmd Client::Get(const Context& ctx, const std::string& key) {
  return Run<StringCmd>(*executor_, ctx, Command({"GET", key}));
}
IntCmd Client::HDel(const Context& ctx, const std::string& key,
                    const std::vector<std::string>& fields) {
  return Run<IntCmd>(*executor_, ctx, Command({"HDEL", key}, fields));
}
StringCmd Client::HGet(const Context& ctx, const std::string& key, const std::string& field) {
  return Run<StringCmd>(*executor_, ctx, Command({"HGET", key, field}));
}
StringStringMapCmd Client::HGetAll(const Context& ctx, const std::string& key) {
  return Run<StringStringMapCmd>(*executor_, ctx, Command({"HGETALL", key}));
}
SliceCmd Client::HMGet(const Context& ctx, const std::string& key,
                       const std::vector<std::string>& fields) {
  return Run<SliceCmd>(*executor_, ctx, Command({"HMGET", key}, fields));
}
BoolCmd Client::HMSet(const Context& ctx, const std::string& key, const std::vector<Arg>& values) {
  auto args = Command({"HMSET", key});
  AppendArgs(args, values);
  return Run<BoolCmd>(*executor_, ctx, std::move(args));
}
IntCmd Client::HSet(const Context& ctx, const std::string& key, const std::vector<Arg>& values) {
  auto args = Command({"HSET", key});
  AppendArgs(args, values);
  return Run<IntCmd>(*executor_, ctx, std::move(args));
}
BoolCmd Client::HSetNX(const Context& ctx, const std::string& key, const std::string& field,
                       const Arg& value) {
  auto args = Command({"HSETNX", key, field});
  AppendArgs(args, {value});
  return Run<BoolCmd>(*executor_, ctx, std::move(args));
}
// The Pipeliner shares ownership of the executor and may outlive this Client, but closing the
// Client closes the executor for it too.
Pipeliner Client::Pipeline() { return Pipeliner(executor_, false); }
StatusCmd Client::Set(const Context& ctx, const std::string& key, const Arg& value,
                      std::chrono::milliseconds expiration) {
  return Run<StatusCmd>(*executor_, ctx, SetArgs("SET", key, value, expiration));
}
BoolCmd Client::SetNX(const Context& ctx, const std::string& key, const Arg& value,
                      std::chrono::milliseconds expiration) {
  return Run<BoolCmd>(*executor_, ctx, SetNXArgs(key, value, expiration));
}
Pipeliner Client::TxPipeline() { return Pipeliner(executor_, true); }

StatusCmd Client::Ping(const Context& ctx) { return Run<StatusCmd>(*executor_, ctx, {"PING"}); }
// An error reply goes to Err() and leaves Val() as a nil Reply; errors nested in an array stay in
// the value.
ReplyCmd Client::Do(const Context& ctx, const std::vector<std::string>& args) {
  return Run<ReplyCmd>(*executor_, ctx, args);
}
Error Client::Close() { return executor_->Close(); }

// ---- construction ----

namespace {

bool IsClusterType(std::string_view type) { return util::text::EqualFold(type, "cluster"); }

}  // namespace

Result<std::shared_ptr<Client>> NewRedisDB(const config::Redis& cfg) {
  internal::Options opt;
  opt.password = cfg.Password;
  // A negative size becomes 0, which selects the default of 10 per CPU, and the upper bound of
  // 1048576 keeps the cast to int from overflowing.
  opt.pool_size = static_cast<int>(std::clamp<int64_t>(cfg.PoolSize, 0, 1 << 20));
  const std::vector<std::string> addrs = cfg.Addrs.value_or(std::vector<std::string>{});

  std::shared_ptr<Client> client;
  if (IsClusterType(cfg.Type)) {
    client =
        std::make_shared<RedisClusterClient>(std::make_shared<internal::ClusterClient>(addrs, opt));
  } else {
    // Guards addrs[0] below. Missing Addrs were turned into an empty list above, so both cases end
    // here.
    if (addrs.empty()) {
      return errors::Errorf("Redis客户端Ping错误: {}", "redis: no address configured");
    }
    client = std::make_shared<RedisClient>(std::make_shared<internal::NodeClient>(addrs[0], opt));
  }
  // Building a NodeClient opens no connection, so this PING is the first dial and brings out a
  // wrong address or password at start-up.
  auto pong = client->Ping(Context::Background());
  if (pong.Err()) {
    (void)client->Close();  // nothing of it is used any more
    return errors::Errorf("Redis客户端Ping错误: {}", pong.Err().Detailed());
  }
  return client;
}

std::function<void()> NewCleanup(std::shared_ptr<Client> client) {
  // The closure holds its own reference, so the client stays alive until the function itself is
  // destroyed. Calling it twice logs an error, since the second Close reports ErrClosed.
  return [client = std::move(client)] {
    if (Error err = client->Close()) logger::Errorf("redis close error: {}", err.Text());
  };
}

Result<Provided<std::shared_ptr<Client>>> Provide(const config::Redis& cfg) {
  auto client = NewRedisDB(cfg);
  if (!client.ok()) return std::move(client).error();
  // Copies the pointer for the clean-up first, because the next line moves it out of the result.
  auto cleanup = NewCleanup(*client);
  return Provided<std::shared_ptr<Client>>{std::move(client).value(), std::move(cleanup)};
}

}  // namespace ostrel::init::redisdb
