/*
 * Turns commands into one round trip on a node's pool and hands the replies back by position.
 * BatchArgs and FillBatch have to agree on the layout: with tx, two commands give four replies,
 * namely MULTI's, two for queueing and EXEC's. A failed round trip gives every command the same
 * error.
 */
#include "service/init/redisdb/node.h"

namespace ostrel::init::redisdb::internal {
namespace {

// These live as long as the program because BatchArgs returns pointers to them; the other pointers
// hold only while the commands live.
const Args kMulti{"MULTI"};
const Args kExec{"EXEC"};

}  // namespace

std::vector<const Args*> BatchArgs(const std::vector<std::shared_ptr<Cmd>>& cmds, bool tx) {
  std::vector<const Args*> out;
  out.reserve(cmds.size() + 2);
  if (tx) out.push_back(&kMulti);
  for (const auto& cmd : cmds) out.push_back(&cmd->Args());
  if (tx) out.push_back(&kExec);
  return out;
}

void FillBatch(const std::vector<std::shared_ptr<Cmd>>& cmds, bool tx,
               const Result<std::vector<Reply>>& replies) {
  if (!replies.ok()) {
    for (const auto& cmd : cmds) cmd->SetErr(replies.error());
    return;
  }
  if (!tx) {
    for (size_t i = 0; i < cmds.size(); ++i) cmds[i]->SetReply((*replies)[i]);
    return;
  }
  // EXEC answers with an array of one result per command when the transaction ran. An error or nil
  // instead leads to the error handling below.
  const Reply& exec = replies->back();
  if (exec.type == Reply::Type::kArray && exec.elements.size() == cmds.size()) {
    for (size_t i = 0; i < cmds.size(); ++i) cmds[i]->SetReply(exec.elements[i]);
    return;
  }
  // The transaction did not run: a command refused while queueing keeps its own error, the
  // others get EXEC's.
  const Error exec_err = exec.type == Reply::Type::kError
                             ? Error::Message(exec.str)
                             : errors::Errorf("redis: transaction failed");
  const Reply& multi = replies->front();
  for (size_t i = 0; i < cmds.size(); ++i) {
    const Reply& queued = (*replies)[i + 1];
    // A refused MULTI comes first: its error goes to every command, whatever the later replies
    // say.
    if (multi.type == Reply::Type::kError) {
      cmds[i]->SetErr(Error::Message(multi.str));
    } else if (queued.type == Reply::Type::kError) {
      cmds[i]->SetErr(Error::Message(queued.str));
    } else {
      cmds[i]->SetErr(exec_err);
    }
  }
}

void NodeClient::Process(const Context& /*ctx*/, Cmd& cmd) {
  auto replies = pool_.Roundtrip({&cmd.Args()});
  if (!replies.ok()) {
    cmd.SetErr(replies.error());
  } else {
    cmd.SetReply(replies->front());
  }
}

void NodeClient::ProcessPipeline(const Context& /*ctx*/,
                                 const std::vector<std::shared_ptr<Cmd>>& cmds, bool tx) {
  FillBatch(cmds, tx, pool_.Roundtrip(BatchArgs(cmds, tx)));
}

}  // namespace ostrel::init::redisdb::internal
