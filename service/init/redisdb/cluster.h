// Cluster routing on top of the node pools: the slot map (from CLUSTER SLOTS, seeded from the
// configured addresses), the key slot (CRC16/XMODEM mod 16384 with {hash tags}), and the
// redirections MOVED (the slot moved for good: remember the new owner, reload the map) and ASK
// (the slot is migrating: send ASKING and the command to the target, map unchanged), followed at
// most kMaxRedirects times per command.
//
// Thread-safety: ClusterClient is safe for concurrent use. The map and the pools are guarded by
// one mutex held only for look-ups; a reload runs outside it, one at a time.
#pragma once

#include <absl/base/thread_annotations.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/init/redisdb/conn.h"
#include "service/init/redisdb/redisdb.h"
#include "service/util/sync/mutex.h"

namespace ostrel::init::redisdb::internal {

inline constexpr int kSlots = 16384;
inline constexpr int kMaxRedirects = 3;

uint16_t Crc16(std::string_view data);
// The slot of a key; only the part inside the first non-empty {...} counts when there is one.
int KeySlot(std::string_view key);
// The key a command is routed by, if it has one.
std::optional<std::string> FirstKey(const Args& args);

// "MOVED 3999 127.0.0.1:6381" or "ASK 3999 127.0.0.1:6381".
struct Redirect {
  bool ask = false;
  int slot = 0;
  std::string addr;
};
std::optional<Redirect> ParseRedirect(std::string_view error, const std::string& from_addr);

class ClusterClient final : public Executor {
 public:
  ClusterClient(std::vector<std::string> seeds, Options opt);

  void Process(const Context& ctx, Cmd& cmd) override;
  void ProcessPipeline(const Context& ctx, const std::vector<std::shared_ptr<Cmd>>& cmds,
                       bool tx) override;
  Error Close() override;

  // Reads the slot map again now.
  Error Reload() { return Load(false); }
  // The address serving slot in the current map ("" when unknown).
  std::string SlotOwner(int slot) const ABSL_LOCKS_EXCLUDED(mu_);
  // Overwrites one slot's owner (tests use it to make the map stale on purpose).
  void SetSlotOwner(int slot, const std::string& addr) ABSL_LOCKS_EXCLUDED(mu_);

 private:
  // The node for slot (-1: any node), loading the map first when it is stale.
  Result<std::string> AddrFor(int slot) ABSL_LOCKS_EXCLUDED(mu_);
  // The node an ASK redirect named, or else slot's owner.
  Result<std::string> TargetFor(int slot, const std::string& ask_addr);
  Result<std::shared_ptr<Pool>> PoolFor(const std::string& addr) ABSL_LOCKS_EXCLUDED(mu_);
  // Reads CLUSTER SLOTS from a known node or a seed. only_if_stale: skip when another caller
  // has reloaded while this one waited, so one MOVED seen by many threads costs one reload.
  Error Load(bool only_if_stale) ABSL_LOCKS_EXCLUDED(mu_, reload_mu_);
  void MarkStale() ABSL_LOCKS_EXCLUDED(mu_);
  void Backoff(int attempt) const;
  void RunTx(int slot, const std::vector<std::shared_ptr<Cmd>>& cmds);

  const std::vector<std::string> seeds_;
  const Options opt_;

  mutable util::sync::Mutex mu_;
  std::map<std::string, std::shared_ptr<Pool>> pools_ ABSL_GUARDED_BY(mu_);
  // Owner address per slot; empty until the first load.
  std::vector<std::string> slots_ ABSL_GUARDED_BY(mu_);
  bool stale_ ABSL_GUARDED_BY(mu_) = true;
  bool closed_ ABSL_GUARDED_BY(mu_) = false;

  util::sync::Mutex reload_mu_;  // one reload at a time
};

}  // namespace ostrel::init::redisdb::internal
