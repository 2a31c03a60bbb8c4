#include "service/init/redisdb/cluster.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <random>
#include <set>
#include <thread>
#include <utility>

#include "service/init/redisdb/node.h"
#include "service/util/text/strings.h"

namespace ostrel::init::redisdb::internal {
namespace {

constexpr std::array<uint16_t, 256> MakeCrcTable() {
  std::array<uint16_t, 256> table{};
  for (int i = 0; i < 256; ++i) {
    auto crc = static_cast<uint16_t>(i << 8);
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc & 0x8000) != 0 ? static_cast<uint16_t>((crc << 1) ^ 0x1021)
                                : static_cast<uint16_t>(crc << 1);
    }
    table[static_cast<size_t>(i)] = crc;
  }
  return table;
}
constexpr std::array<uint16_t, 256> kCrcTable = MakeCrcTable();

const Args kAsking{"ASKING"};
const Args kMulti{"MULTI"};
const Args kExec{"EXEC"};
const Args kClusterSlots{"CLUSTER", "SLOTS"};

// Commands without a key; they may go to any node.
bool IsKeyless(const std::string& name) {
  static const std::set<std::string> kKeyless = {
      "ASKING", "AUTH", "BGSAVE", "CLIENT",   "CLUSTER",   "COMMAND", "CONFIG",
      "DBSIZE", "ECHO", "EXEC",   "FLUSHALL", "FLUSHDB",   "INFO",    "LASTSAVE",
      "MULTI",  "PING", "QUIT",   "READONLY", "READWRITE", "SAVE",    "SCRIPT",
      "SELECT", "TIME", "WAIT",   "DISCARD"};
  return kKeyless.count(name) != 0;
}

// The server may leave its own host out ("" or "?"); the node we asked is that host then.
std::string JoinAddr(const std::string& host, int64_t port, const std::string& from_addr) {
  std::string h = host;
  if (h.empty() || h == "?") {
    auto hp = ParseAddr(from_addr);
    h = hp.ok() ? hp->host : "127.0.0.1";
  }
  if (h.find(':') != std::string::npos) return fmt::format("[{}]:{}", h, port);
  return fmt::format("{}:{}", h, port);
}

bool IsTryAgain(const Reply& r) {
  return r.type == Reply::Type::kError &&
         (r.str.rfind("TRYAGAIN", 0) == 0 || r.str.rfind("CLUSTERDOWN", 0) == 0);
}

Result<std::vector<std::string>> ParseSlots(const Reply& reply, const std::string& from_addr) {
  if (reply.type == Reply::Type::kError) return Error::Message(reply.str);
  if (reply.type != Reply::Type::kArray) {
    return errors::Errorf("redis: unexpected CLUSTER SLOTS reply from {}", from_addr);
  }
  std::vector<std::string> slots(kSlots);
  for (const Reply& range : reply.elements) {
    if (range.type != Reply::Type::kArray || range.elements.size() < 3 ||
        range.elements[0].type != Reply::Type::kInteger ||
        range.elements[1].type != Reply::Type::kInteger ||
        range.elements[2].type != Reply::Type::kArray || range.elements[2].elements.size() < 2) {
      return errors::Errorf("redis: unexpected CLUSTER SLOTS reply from {}", from_addr);
    }
    const auto& master = range.elements[2].elements;
    const std::string addr = JoinAddr(master[0].str, master[1].integer, from_addr);
    const int64_t first = std::max<int64_t>(range.elements[0].integer, 0);
    const int64_t last = std::min<int64_t>(range.elements[1].integer, kSlots - 1);
    for (int64_t s = first; s <= last; ++s) slots[static_cast<size_t>(s)] = addr;
  }
  return slots;
}

int RandomSlot() {
  thread_local std::minstd_rand rng(std::random_device{}());
  return static_cast<int>(rng() % kSlots);
}

}  // namespace

uint16_t Crc16(std::string_view data) {
  uint16_t crc = 0;
  for (unsigned char c : data) {
    crc = static_cast<uint16_t>((crc << 8) ^ kCrcTable[((crc >> 8) ^ c) & 0xff]);
  }
  return crc;
}

int KeySlot(std::string_view key) {
  const size_t open = key.find('{');
  if (open != std::string_view::npos) {
    const size_t close = key.find('}', open + 1);
    if (close != std::string_view::npos && close > open + 1) {
      key = key.substr(open + 1, close - open - 1);
    }
  }
  return Crc16(key) % kSlots;
}

std::optional<std::string> FirstKey(const Args& args) {
  if (args.size() < 2 || IsKeyless(util::text::AsciiUpper(args[0]))) return std::nullopt;
  return args[1];
}

std::optional<Redirect> ParseRedirect(std::string_view error, const std::string& from_addr) {
  Redirect r;
  if (error.rfind("MOVED ", 0) == 0) {
    error.remove_prefix(6);
  } else if (error.rfind("ASK ", 0) == 0) {
    r.ask = true;
    error.remove_prefix(4);
  } else {
    return std::nullopt;
  }
  const size_t space = error.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  auto [end, ec] = std::from_chars(error.data(), error.data() + space, r.slot);
  if (ec != std::errc() || r.slot < 0 || r.slot >= kSlots) return std::nullopt;
  const std::string_view addr = error.substr(space + 1);
  const size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  int64_t port = 0;
  auto [pend, pec] = std::from_chars(addr.data() + colon + 1, addr.data() + addr.size(), port);
  if (pec != std::errc()) return std::nullopt;
  std::string host(addr.substr(0, colon));
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  r.addr = JoinAddr(host, port, from_addr);
  return r;
}

ClusterClient::ClusterClient(std::vector<std::string> seeds, Options opt)
    : seeds_(std::move(seeds)), opt_(std::move(opt)) {}

Result<std::shared_ptr<Pool>> ClusterClient::PoolFor(const std::string& addr) {
  util::sync::MutexLock lock(mu_);
  if (closed_) return ErrClosed;
  auto& pool = pools_[addr];
  if (!pool) pool = std::make_shared<Pool>(addr, opt_);
  return pool;
}

void ClusterClient::MarkStale() {
  util::sync::MutexLock lock(mu_);
  stale_ = true;
}

std::string ClusterClient::SlotOwner(int slot) const {
  util::sync::MutexLock lock(mu_);
  if (slots_.empty() || slot < 0 || slot >= kSlots) return {};
  return slots_[static_cast<size_t>(slot)];
}

void ClusterClient::SetSlotOwner(int slot, const std::string& addr) {
  util::sync::MutexLock lock(mu_);
  if (slots_.empty() || slot < 0 || slot >= kSlots) return;
  slots_[static_cast<size_t>(slot)] = addr;
}

Error ClusterClient::Load(bool only_if_stale) {
  util::sync::MutexLock reload(reload_mu_);
  std::vector<std::string> candidates;
  {
    util::sync::MutexLock lock(mu_);
    if (closed_) return ErrClosed;
    if (only_if_stale && !stale_ && !slots_.empty()) return Error();
    std::set<std::string> known(slots_.begin(), slots_.end());
    known.erase("");
    candidates.assign(known.begin(), known.end());
  }
  for (const auto& seed : seeds_) {
    if (std::find(candidates.begin(), candidates.end(), seed) == candidates.end()) {
      candidates.push_back(seed);
    }
  }
  if (candidates.empty()) return errors::Errorf("redis: cluster has no seed addresses");
  Error last;
  for (const auto& addr : candidates) {
    auto pool = PoolFor(addr);
    if (!pool.ok()) return pool.error();
    auto replies = (*pool)->Roundtrip({&kClusterSlots});
    if (!replies.ok()) {
      last = replies.error();
      continue;
    }
    auto slots = ParseSlots(replies->front(), addr);
    if (!slots.ok()) {
      last = slots.error();
      continue;
    }
    util::sync::MutexLock lock(mu_);
    slots_ = std::move(slots).value();
    stale_ = false;
    return Error();
  }
  return last;
}

Result<std::string> ClusterClient::TargetFor(int slot, const std::string& ask_addr) {
  if (!ask_addr.empty()) return ask_addr;
  return AddrFor(slot);
}

Result<std::string> ClusterClient::AddrFor(int slot) {
  bool need_reload = false;
  {
    util::sync::MutexLock lock(mu_);
    if (closed_) return ErrClosed;
    need_reload = stale_;
  }
  if (need_reload) {
    Error err = Load(true);
    util::sync::MutexLock lock(mu_);
    // A failed reload keeps the old map if there is one.
    if (err && slots_.empty()) return err;
  }
  util::sync::MutexLock lock(mu_);
  if (closed_) return ErrClosed;
  if (slot >= 0 && !slots_[static_cast<size_t>(slot)].empty()) {
    return slots_[static_cast<size_t>(slot)];
  }
  // No key or no owner: any node will do (it redirects when it must).
  for (int i = 0; i < 16; ++i) {
    const auto& owner = slots_[static_cast<size_t>(RandomSlot())];
    if (!owner.empty()) return owner;
  }
  for (const auto& owner : slots_) {
    if (!owner.empty()) return owner;
  }
  return errors::Errorf("redis: cluster has no nodes serving slots");
}

void ClusterClient::Backoff(int attempt) const {
  // A slot being failed over or migrated settles within milliseconds on a healthy cluster.
  std::this_thread::sleep_for(std::chrono::milliseconds(8 << attempt));
}

void ClusterClient::Process(const Context& /*ctx*/, Cmd& cmd) {
  const auto key = FirstKey(cmd.Args());
  const int slot = key ? KeySlot(*key) : -1;
  std::string ask_addr;
  Error last;
  for (int attempt = 0; attempt <= kMaxRedirects; ++attempt) {
    auto found = TargetFor(slot, ask_addr);
    if (!found.ok()) return cmd.SetErr(found.error());
    const std::string addr = std::move(found).value();
    auto pool = PoolFor(addr);
    if (!pool.ok()) return cmd.SetErr(pool.error());
    const bool asking = !ask_addr.empty();
    ask_addr.clear();
    auto replies =
        asking ? (*pool)->Roundtrip({&kAsking, &cmd.Args()}) : (*pool)->Roundtrip({&cmd.Args()});
    if (!replies.ok()) {
      if (!IsRetryable(replies.error())) return cmd.SetErr(replies.error());
      last = replies.error();  // node gone or connection dropped: ask the cluster again
      MarkStale();
      continue;
    }
    const Reply& reply = replies->back();
    if (reply.type == Reply::Type::kError) {
      if (auto redirect = ParseRedirect(reply.str, addr)) {
        last = Error::Message(reply.str);
        if (redirect->ask) {
          ask_addr = redirect->addr;
        } else {
          SetSlotOwner(redirect->slot, redirect->addr);
          MarkStale();
        }
        continue;
      }
      if (IsTryAgain(reply)) {
        last = Error::Message(reply.str);
        Backoff(attempt);
        continue;
      }
    }
    return cmd.SetReply(reply);
  }
  cmd.SetErr(last);
}

void ClusterClient::ProcessPipeline(const Context& ctx,
                                    const std::vector<std::shared_ptr<Cmd>>& cmds, bool tx) {
  if (tx) {
    // A transaction runs on one node, so each slot's commands form their own MULTI ... EXEC.
    std::map<int, std::vector<std::shared_ptr<Cmd>>> by_slot;
    for (const auto& cmd : cmds) {
      const auto key = FirstKey(cmd->Args());
      by_slot[key ? KeySlot(*key) : -1].push_back(cmd);
    }
    for (const auto& [slot, group] : by_slot) RunTx(slot, group);
    (void)ctx;
    return;
  }

  struct Pending {
    std::shared_ptr<Cmd> cmd;
    int slot;
    std::string ask_addr;
  };
  std::vector<Pending> todo;
  for (const auto& cmd : cmds) {
    const auto key = FirstKey(cmd->Args());
    todo.push_back({cmd, key ? KeySlot(*key) : -1, ""});
  }
  for (int attempt = 0; attempt <= kMaxRedirects && !todo.empty(); ++attempt) {
    std::map<std::string, std::vector<Pending>> by_node;
    for (auto& p : todo) {
      auto addr = TargetFor(p.slot, p.ask_addr);
      if (!addr.ok()) {
        p.cmd->SetErr(addr.error());
        continue;
      }
      by_node[*addr].push_back(std::move(p));
    }
    std::vector<Pending> again;
    bool try_again = false;
    for (auto& [addr, group] : by_node) {
      std::vector<const Args*> batch;
      for (const auto& p : group) {
        if (!p.ask_addr.empty()) batch.push_back(&kAsking);
        batch.push_back(&p.cmd->Args());
      }
      auto pool = PoolFor(addr);
      Result<std::vector<Reply>> replies =
          pool.ok() ? (*pool)->Roundtrip(batch) : Result<std::vector<Reply>>(pool.error());
      if (!replies.ok()) {
        const bool retry = IsRetryable(replies.error());
        if (retry) MarkStale();
        for (auto& p : group) {
          p.cmd->SetErr(replies.error());
          if (retry) again.push_back({std::move(p.cmd), p.slot, ""});
        }
        continue;
      }
      size_t at = 0;
      for (auto& p : group) {
        if (!p.ask_addr.empty()) ++at;  // ASKING's OK
        const Reply& reply = (*replies)[at++];
        if (reply.type == Reply::Type::kError) {
          if (auto redirect = ParseRedirect(reply.str, addr)) {
            p.cmd->SetErr(Error::Message(reply.str));
            if (!redirect->ask) {
              SetSlotOwner(redirect->slot, redirect->addr);
              MarkStale();
            }
            again.push_back({std::move(p.cmd), p.slot, redirect->ask ? redirect->addr : ""});
            continue;
          }
          if (IsTryAgain(reply)) {
            p.cmd->SetErr(Error::Message(reply.str));
            try_again = true;
            again.push_back({std::move(p.cmd), p.slot, ""});
            continue;
          }
        }
        p.cmd->SetReply(reply);
      }
    }
    todo = std::move(again);
    if (try_again && !todo.empty() && attempt < kMaxRedirects) Backoff(attempt);
  }
}

void ClusterClient::RunTx(int slot, const std::vector<std::shared_ptr<Cmd>>& cmds) {
  std::string ask_addr;
  for (int attempt = 0; attempt <= kMaxRedirects; ++attempt) {
    auto found = TargetFor(slot, ask_addr);
    if (!found.ok()) return FillBatch(cmds, true, found.error());
    const std::string addr = std::move(found).value();
    auto pool = PoolFor(addr);
    if (!pool.ok()) return FillBatch(cmds, true, pool.error());
    // ASKING holds for the whole MULTI block, so it goes once in front of it.
    std::vector<const Args*> batch = BatchArgs(cmds, true);
    const bool asking = !ask_addr.empty();
    if (asking) batch.insert(batch.begin(), &kAsking);
    ask_addr.clear();
    auto replies = (*pool)->Roundtrip(batch);
    if (!replies.ok()) {
      FillBatch(cmds, true, replies.error());
      if (!IsRetryable(replies.error())) return;
      MarkStale();
      continue;
    }
    if (asking) replies->erase(replies->begin());
    // A command refused while queueing because its slot lives elsewhere: the whole block moves.
    std::optional<Redirect> redirect;
    for (size_t i = 1; i + 1 < replies->size() && !redirect; ++i) {
      const Reply& queued = (*replies)[i];
      if (queued.type == Reply::Type::kError) redirect = ParseRedirect(queued.str, addr);
    }
    FillBatch(cmds, true, replies);
    if (!redirect) return;
    if (redirect->ask) {
      ask_addr = redirect->addr;
    } else {
      SetSlotOwner(redirect->slot, redirect->addr);
      MarkStale();
    }
  }
}

Error ClusterClient::Close() {
  std::map<std::string, std::shared_ptr<Pool>> pools;
  {
    util::sync::MutexLock lock(mu_);
    if (closed_) return ErrClosed;
    closed_ = true;
    pools.swap(pools_);
  }
  Error first;
  for (auto& [addr, pool] : pools) {
    Error err = pool->Close();
    if (err && !first) first = err;
  }
  return first;
}

}  // namespace ostrel::init::redisdb::internal
