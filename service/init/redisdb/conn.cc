/*
 * Runs batches of commands against one Redis node over hiredis and shares the connections through
 * a bounded pool. A batch passes from the pool's Roundtrip to Take, which reuses an idle
 * connection or dials one, then to the connection's own Roundtrip, and Give takes the connection
 * back. Socket failures become NetError values that say whether a resend makes sense. The pool's
 * mutex guards its bookkeeping only; dialling and traffic happen outside it.
 */
#include "service/init/redisdb/conn.h"

#include <hiredis/hiredis.h>
#include <sys/time.h>

#include <cerrno>
#include <charconv>
#include <thread>

#include "service/util/text/url.h"

namespace ostrel::init::redisdb::internal {
namespace {

// Keeps tv_usec below one million: 1500 ms gives 1 s and 500000 us.
timeval ToTimeval(std::chrono::milliseconds d) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(d.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((d.count() % 1000) * 1000);
  return tv;
}

// Copies the hiredis tree into owned values, recursing into arrays, so r can be freed afterwards.
// Strings are copied by length, which keeps zero bytes inside them.
Reply Convert(const redisReply* r) {
  Reply out;
  switch (r->type) {
    case REDIS_REPLY_STATUS:
      out.type = Reply::Type::kStatus;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_ERROR:
      out.type = Reply::Type::kError;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_STRING:
      out.type = Reply::Type::kString;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_INTEGER:
      out.type = Reply::Type::kInteger;
      out.integer = r->integer;
      break;
    case REDIS_REPLY_ARRAY:
      out.type = Reply::Type::kArray;
      out.elements.reserve(r->elements);
      for (size_t i = 0; i < r->elements; ++i) out.elements.push_back(Convert(r->element[i]));
      break;
    default:
      out.type = Reply::Type::kNil;
      break;
  }
  return out;
}

Error MakeNetError(std::string text, bool retryable) {
  auto value = std::make_shared<NetError>();
  value->text = std::move(text);
  value->retryable = retryable;
  return Error(std::move(value));
}

}  // namespace

// Goes by the error's type: anything but a NetError, such as a refused AUTH or a pool time-out, is
// not retryable.
bool IsRetryable(const Error& err) {
  const auto* net = err.As<NetError>();
  return net != nullptr && net->retryable;
}

int DefaultPoolSize() {
  const unsigned cpus = std::thread::hardware_concurrency();
  return 10 * static_cast<int>(cpus == 0 ? 1 : cpus);
}

Result<HostPort> ParseAddr(const std::string& addr) {
  // The last colon separates the port, since an IPv6 host has its own: "[::1]:6379" gives ::1 and
  // 6379, and ":6379" gives 127.0.0.1.
  const size_t colon = addr.rfind(':');
  if (colon == std::string::npos || colon + 1 == addr.size()) {
    return errors::Errorf("redis: invalid address {:?}", util::text::MaskURL(addr));
  }
  HostPort hp;
  hp.host = addr.substr(0, colon);
  if (hp.host.size() >= 2 && hp.host.front() == '[' && hp.host.back() == ']') {
    hp.host = hp.host.substr(1, hp.host.size() - 2);
  }
  if (hp.host.empty()) hp.host = "127.0.0.1";
  const char* first = addr.data() + colon + 1;
  const char* last = addr.data() + addr.size();
  auto [end, ec] = std::from_chars(first, last, hp.port);
  if (ec != std::errc() || end != last || hp.port <= 0 || hp.port > 65535) {
    return errors::Errorf("redis: invalid address {:?}", util::text::MaskURL(addr));
  }
  return hp;
}

Conn::~Conn() {
  if (ctx_ != nullptr) redisFree(ctx_);
}

Result<std::unique_ptr<Conn>> Conn::Dial(const std::string& addr, const Options& opt) {
  auto hp = ParseAddr(addr);
  if (!hp.ok()) return hp.error();
  redisContext* ctx =
      redisConnectWithTimeout(hp->host.c_str(), hp->port, ToTimeval(opt.connect_timeout));
  if (ctx == nullptr)
    return MakeNetError(fmt::format("dial tcp {}: out of memory", util::text::MaskURL(addr)),
                        false);
  if (ctx->err != 0) {
    Error err =
        MakeNetError(fmt::format("dial tcp {}: {}", util::text::MaskURL(addr), ctx->errstr), true);
    redisFree(ctx);
    return err;
  }
  // From here conn owns ctx and frees it on every early return.
  std::unique_ptr<Conn> conn(new Conn(ctx, addr));
  if (redisSetTimeout(ctx, ToTimeval(opt.read_write_timeout)) != REDIS_OK) return conn->IoError();
  redisEnableKeepAlive(ctx);
  if (!opt.password.empty()) {
    const Args auth{"AUTH", opt.password};
    auto replies = conn->Roundtrip({&auth});
    if (!replies.ok()) return replies.error();
    if (replies->at(0).type == Reply::Type::kError) return Error::Message(replies->at(0).str);
  }
  return conn;
}

Error Conn::IoError() {
  broken_ = true;
  // A read time-out does not count as closed by the peer, because the server may still be carrying
  // out the batch.
  closed_by_peer_ = ctx_->err == REDIS_ERR_EOF ||
                    (ctx_->err == REDIS_ERR_IO && (errno == ECONNRESET || errno == EPIPE));
  const std::string text = ctx_->errstr[0] != '\0' ? ctx_->errstr : "i/o error";
  return MakeNetError(fmt::format("redis {}: {}", util::text::MaskURL(addr_), text),
                      closed_by_peer_);
}

Result<std::vector<Reply>> Conn::Roundtrip(const std::vector<const Args*>& cmds) {
  if (broken_) return errors::Errorf("redis {}: connection is broken", util::text::MaskURL(addr_));
  std::vector<const char*> argv;
  std::vector<size_t> argvlen;
  for (const Args* args : cmds) {
    argv.clear();
    argvlen.clear();
    for (const auto& a : *args) {
      argv.push_back(a.data());
      argvlen.push_back(a.size());
    }
    // hiredis formats the command into its output buffer, so argv and argvlen can be refilled; the
    // first redisGetReply below flushes that buffer.
    if (redisAppendCommandArgv(ctx_, static_cast<int>(argv.size()), argv.data(), argvlen.data()) !=
        REDIS_OK) {
      return IoError();
    }
  }
  std::vector<Reply> replies;
  replies.reserve(cmds.size());
  for (size_t i = 0; i < cmds.size(); ++i) {
    void* raw = nullptr;
    // A failure part-way drops the replies already read, whereas an error reply from the server is
    // an ordinary entry in the result.
    if (redisGetReply(ctx_, &raw) != REDIS_OK || raw == nullptr) return IoError();
    auto* reply = static_cast<redisReply*>(raw);
    replies.push_back(Convert(reply));
    freeReplyObject(reply);
  }
  return replies;
}

Pool::Pool(std::string addr, Options opt) : addr_(std::move(addr)), opt_(std::move(opt)) {}

Pool::~Pool() = default;

int Pool::Open() const {
  util::sync::MutexLock lock(mu_);
  return open_;
}

Result<Pool::Taken> Pool::Take() {
  util::sync::MutexLock lock(mu_);
  const int limit = opt_.pool_size > 0 ? opt_.pool_size : DefaultPoolSize();
  const bool ready =
      freed_.WaitFor(mu_, opt_.pool_timeout, [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
        return closed_ || !idle_.empty() || open_ < limit;
      });
  if (closed_) return ErrClosed;
  if (!ready) return errors::Errorf("redis: connection pool timeout");
  if (!idle_.empty()) {
    Taken t{std::move(idle_.back()), true};
    idle_.pop_back();
    return t;
  }
  // Reserves the slot before unlocking, so callers dialling at the same time cannot exceed the
  // limit. A failed dial gives the slot back and wakes a waiter.
  ++open_;
  lock.Unlock();
  auto conn = Conn::Dial(addr_, opt_);
  if (!conn.ok()) {
    lock.Lock();
    --open_;
    freed_.NotifyOne();
    return conn.error();
  }
  return Taken{std::move(conn).value(), false};
}

// Every connection from Take has to come back here, or its place in open_ is lost. An idle
// connection and a freed slot can each serve one waiter.
void Pool::Give(std::unique_ptr<Conn> conn) {
  std::unique_ptr<Conn> drop;  // freed outside the lock
  {
    util::sync::MutexLock lock(mu_);
    if (closed_ || conn->broken()) {
      drop = std::move(conn);
      --open_;
    } else {
      idle_.push_back(std::move(conn));
    }
  }
  freed_.NotifyOne();
}

Result<std::vector<Reply>> Pool::Roundtrip(const std::vector<const Args*>& cmds) {
  for (int attempt = 0;; ++attempt) {
    auto taken = Take();
    if (!taken.ok()) return taken.error();
    auto replies = taken->conn->Roundtrip(cmds);
    // Worked out before Give takes the connection away. Only a reused connection is replaced, and
    // only on the first attempt.
    const bool stale = !replies.ok() && taken->reused && taken->conn->closed_by_peer();
    Give(std::move(taken->conn));
    if (stale && attempt == 0) continue;
    return replies;
  }
}

Error Pool::Close() {
  std::vector<std::unique_ptr<Conn>> drop;
  {
    util::sync::MutexLock lock(mu_);
    if (closed_) return ErrClosed;
    closed_ = true;
    drop.swap(idle_);
    // With 5 open and 3 idle, open_ falls to 2, and Give takes off those two as they return.
    open_ -= static_cast<int>(drop.size());
  }
  freed_.NotifyAll();
  return Error();
}

}  // namespace ostrel::init::redisdb::internal
