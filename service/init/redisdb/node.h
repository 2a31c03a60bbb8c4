// The executors behind the facade: NodeClient talks to one node through a pool; the helpers
// here turn a batch of commands (optionally inside MULTI ... EXEC) into one round trip and
// spread the replies back over the commands. NodeClient is thread-safe (the pool is).
#pragma once

#include <memory>
#include <vector>

#include "service/init/redisdb/conn.h"
#include "service/init/redisdb/redisdb.h"

namespace ostrel::init::redisdb::internal {

// The argument lists of one round trip for cmds; with tx, wrapped in MULTI ... EXEC.
std::vector<const Args*> BatchArgs(const std::vector<std::shared_ptr<Cmd>>& cmds, bool tx);

// Gives every command its reply (or the batch's error). With tx, replies are those of
// BatchArgs: MULTI's, one per queued command, then EXEC's.
void FillBatch(const std::vector<std::shared_ptr<Cmd>>& cmds, bool tx,
               const Result<std::vector<Reply>>& replies);

class NodeClient final : public Executor {
 public:
  NodeClient(std::string addr, Options opt) : pool_(std::move(addr), std::move(opt)) {}

  void Process(const Context& ctx, Cmd& cmd) override;
  void ProcessPipeline(const Context& ctx, const std::vector<std::shared_ptr<Cmd>>& cmds,
                       bool tx) override;
  Error Close() override { return pool_.Close(); }

  const Pool& pool() const { return pool_; }

 private:
  Pool pool_;
};

}  // namespace ostrel::init::redisdb::internal
