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
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "service/errors/result.h"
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

// An open job stream; in JobStore::streams_ while its call runs.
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
                  const std::string& elementId);
  Error SetVariables(int64_t processInstanceKey, const std::string& variables);
  std::string Variables(int64_t processInstanceKey) const;

  // ActivateJobs of a checked request: writes the activatable jobs it asks for, waiting for some
  // as long as the request's long poll lasts.
  void Activate(grpc::ServerContext* context, const gateway_protocol::ActivateJobsRequest* request,
                grpc::ServerWriter<gateway_protocol::ActivateJobsResponse>* writer);
  // StreamActivatedJobs of a checked request: writes the jobs pushed to the stream until it is
  // broken, the server stops, the call is cancelled or a write fails.
  void Stream(grpc::ServerContext* context,
              const gateway_protocol::StreamActivatedJobsRequest* request,
              grpc::ServerWriter<gateway_protocol::ActivatedJob>* writer);
  grpc::Status Complete(const gateway_protocol::CompleteJobRequest* request);
  grpc::Status Fail(const gateway_protocol::FailJobRequest* request);

  // A server starting takes calls again; one stopping ends the open ones (long polls answer at
  // once, streams end as BreakStreams ends them).
  void AcceptCalls();
  void EndCalls();

  // The read-outs of DevGateway.
  ActivationRequest LastActivation() const;
  StreamRequest LastStream() const;
  int64_t OpenStreams() const;
  void BreakStreams();
  std::vector<CompletedJob> Completed() const;
  std::vector<FailedJob> Failed() const;
  std::vector<Incident> Incidents() const;
  int64_t ActivatedCount() const;
  int64_t PushedCount() const;
  int64_t InHandCount() const;
  int64_t OpenCount() const;

 private:
  // Pushes a new job to the next open stream of its type that can take it; false when none can.
  // Caller holds mu_.
  bool Push(Job& job);
  // A push that was not written makes its job activatable again, if it is still that push's.
  // Caller holds mu_.
  void Unpush(int64_t key);
  // Ends every open stream. A stream in a write only looks again once the write is done, which
  // waits for its worker to read: that call is cancelled. Caller holds mu_.
  void EndStreams();
  // Timed-out jobs become activatable again. Caller holds mu_.
  void Expire(SteadyTime now);
  // When the next job times out or leaves its back-off, if ever. Caller holds mu_.
  SteadyTime NextChange(SteadyTime now) const;

  const std::chrono::milliseconds defaultRequestTimeout_;
  mutable std::mutex mu_;
  std::condition_variable cv_;                // a job became activatable, or the server is stopping
  std::map<int64_t, Job> jobs_;               // by key: oldest first
  std::map<int64_t, std::string> instances_;  // process instance key -> its variables document
  int64_t nextKey_ = 2251799813685249;        // keys look like the engine's (partition 1)
  uint64_t nextActivation_ = 1;
  std::vector<CompletedJob> completed_;
  std::vector<FailedJob> failed_;
  std::vector<Incident> incidents_;
  int64_t activated_ = 0;
  int64_t pushed_ = 0;
  bool stopping_ = false;
  ActivationRequest lastActivation_;
  StreamRequest lastStream_;
  std::vector<std::shared_ptr<PushStream>> streams_;  // open, in the order they opened
  size_t nextStream_ = 0;                             // where the round robin goes on
};

}  // namespace ostrel::devgateway
