// The development gateway's jobs and their state machine: activation by long polling, time-out
// and re-delivery, job streams and the hand-out of the jobs pushed to them, completion, failure
// with retries and back-off, incidents, and the variables of each job's process instance. The
// gRPC calls of the gateway come here once their token and request are checked.
//
// Thread-safety: all member functions are thread-safe. Activate and Stream block their caller
// (a gRPC call's thread) while they wait for jobs or write them.
#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "service/errors/result.h"
#include "service/util/sync/mutex.h"
#include "tools/devgateway/devgateway.h"
#include "zeebe.grpc.pb.h"

namespace ostrel::devgateway {

using SteadyTime = std::chrono::steady_clock::time_point;

// kPushing: activated for a job stream and not yet written to it.
enum class JobState { kActivatable, kPushing, kActivated, kIncident };

struct Job {
  int64_t key = 0;
  int64_t processInstanceKey = 0;
  std::string type, customHeaders, bpmnProcessId, elementId, worker;
  int32_t retries = 0;
  JobState state = JobState::kActivatable;
  SteadyTime deadline{};  // kActivated: when the job times out
  SteadyTime retryAt{};   // kActivatable: not before this (retry back-off)
  int64_t deadlineEpochMs = 0;
  uint64_t activation = 0;  // which activation handed it out
  SteadyTime enqueued{}, activated{};
};

// An open job stream; in JobStore::streams_ while its call runs. Its fields are the store's, read
// and written under the store's mutex.
struct PushStream {
  StreamRequest request;
  grpc::ServerContext* context = nullptr;
  std::deque<int64_t> backlog;  // jobs pushed to it and not yet taken for a write, oldest first
  bool writing = false;         // a job of it is in a write
  bool ended = false;           // broken, or the server is stopping
};

class JobStore {
 public:
  // defaultRequestTimeout: the long poll of an activation that asks for the default.
  explicit JobStore(std::chrono::milliseconds defaultRequestTimeout);

  // See DevGateway::EnqueueJob, SetVariables and Variables.
  int64_t Enqueue(const std::string& type, const std::string& customHeaders,
                  const std::string& variables, int32_t retries, const std::string& bpmnProcessId,
                  const std::string& elementId) ABSL_LOCKS_EXCLUDED(mu_);
  Error SetVariables(int64_t processInstanceKey, const std::string& variables)
      ABSL_LOCKS_EXCLUDED(mu_);
  std::string Variables(int64_t processInstanceKey) const ABSL_LOCKS_EXCLUDED(mu_);

  // ActivateJobs of a checked request: writes the activatable jobs it asks for, waiting for some
  // as long as the request's long poll lasts.
  void Activate(grpc::ServerContext* context, const gateway_protocol::ActivateJobsRequest* request,
                grpc::ServerWriter<gateway_protocol::ActivateJobsResponse>* writer)
      ABSL_LOCKS_EXCLUDED(mu_);
  // StreamActivatedJobs of a checked request: writes the jobs pushed to the stream until it is
  // broken, the server stops, the call is cancelled or a write fails.
  void Stream(grpc::ServerContext* context,
              const gateway_protocol::StreamActivatedJobsRequest* request,
              grpc::ServerWriter<gateway_protocol::ActivatedJob>* writer) ABSL_LOCKS_EXCLUDED(mu_);
  grpc::Status Complete(const gateway_protocol::CompleteJobRequest* request)
      ABSL_LOCKS_EXCLUDED(mu_);
  grpc::Status Fail(const gateway_protocol::FailJobRequest* request) ABSL_LOCKS_EXCLUDED(mu_);

  // A server starting takes calls again; one stopping ends the open ones (long polls answer at
  // once, streams end as BreakStreams ends them).
  void AcceptCalls() ABSL_LOCKS_EXCLUDED(mu_);
  void EndCalls() ABSL_LOCKS_EXCLUDED(mu_);

  // The read-outs of DevGateway.
  ActivationRequest LastActivation() const ABSL_LOCKS_EXCLUDED(mu_);
  StreamRequest LastStream() const ABSL_LOCKS_EXCLUDED(mu_);
  int64_t OpenStreams() const ABSL_LOCKS_EXCLUDED(mu_);
  void BreakStreams() ABSL_LOCKS_EXCLUDED(mu_);
  std::vector<CompletedJob> Completed() const ABSL_LOCKS_EXCLUDED(mu_);
  std::vector<FailedJob> Failed() const ABSL_LOCKS_EXCLUDED(mu_);
  std::vector<Incident> Incidents() const ABSL_LOCKS_EXCLUDED(mu_);
  int64_t ActivatedCount() const ABSL_LOCKS_EXCLUDED(mu_);
  int64_t PushedCount() const ABSL_LOCKS_EXCLUDED(mu_);
  int64_t InHandCount() const ABSL_LOCKS_EXCLUDED(mu_);
  int64_t OpenCount() const ABSL_LOCKS_EXCLUDED(mu_);

 private:
  // Pushes a new job to the next open stream of its type that can take it; false when none can.
  bool Push(Job& job) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // A push that was not written makes its job activatable again, if it is still that push's.
  void Unpush(int64_t key) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Ends every open stream. A stream in a write only looks again once the write is done, which
  // waits for its worker to read: that call is cancelled.
  void EndStreams() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Timed-out jobs become activatable again.
  void Expire(SteadyTime now) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // When the next job times out or leaves its back-off, if ever.
  SteadyTime NextChange(SteadyTime now) const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  const std::chrono::milliseconds defaultRequestTimeout_;
  mutable util::sync::Mutex mu_;
  util::sync::CondVar cv_;  // a job became activatable, or the server is stopping
  std::map<int64_t, Job> jobs_ ABSL_GUARDED_BY(mu_);  // by key: oldest first
  // Process instance key -> its variables document.
  std::map<int64_t, std::string> instances_ ABSL_GUARDED_BY(mu_);
  // Keys look like the engine's (partition 1).
  int64_t nextKey_ ABSL_GUARDED_BY(mu_) = 2251799813685249;
  uint64_t nextActivation_ ABSL_GUARDED_BY(mu_) = 1;
  std::vector<CompletedJob> completed_ ABSL_GUARDED_BY(mu_);
  std::vector<FailedJob> failed_ ABSL_GUARDED_BY(mu_);
  std::vector<Incident> incidents_ ABSL_GUARDED_BY(mu_);
  int64_t activated_ ABSL_GUARDED_BY(mu_) = 0;
  int64_t pushed_ ABSL_GUARDED_BY(mu_) = 0;
  bool stopping_ ABSL_GUARDED_BY(mu_) = false;
  ActivationRequest lastActivation_ ABSL_GUARDED_BY(mu_);
  StreamRequest lastStream_ ABSL_GUARDED_BY(mu_);
  // Open, in the order they opened.
  std::vector<std::shared_ptr<PushStream>> streams_ ABSL_GUARDED_BY(mu_);
  size_t nextStream_ ABSL_GUARDED_BY(mu_) = 0;  // where the round robin goes on
};

}  // namespace ostrel::devgateway
