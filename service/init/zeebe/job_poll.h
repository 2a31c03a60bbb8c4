// A job worker's poll: one ActivateJobs call at a time, started when the worker finds one due and
// read on the worker's completion queue. Not part of the public interface.
//
// A poll asks for the jobs its worker has slots for (JobsInHand) and hands over each answer as it
// comes; the gateway holds a long poll up to RequestTimeout while it has no jobs, and answers at
// once when it has. A refused token is renewed and the call sent once more. A poll that ends, by
// itself or failed, is reported to the worker, which decides when the next is due
// (PollSchedule). Only the first failure of a streak is logged, and the recovery after it.
//
// Close stops polling. A poll under way is given until kPollGrace after its start to end by
// itself: a gateway that has jobs answers at once, so jobs it has already handed out still reach
// the worker instead of timing out at the engine. A poll still open after that is waiting for jobs
// that are not there, and is cancelled.
//
// Thread-safety: Start and OnEvent run on the queue's thread, and so do the Slots calls, which come
// outside the poll's lock; Close and AwaitDone may be called from any thread.
#pragma once

#include <absl/base/thread_annotations.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "service/init/zeebe/queue_event.h"
#include "service/init/zeebe/rpc.h"
#include "service/util/sync/mutex.h"

namespace ostrel::init::zeebe {

class JobPoll final : public QueueEvent {
 public:
  // The worker's side of the poll.
  class Slots {
   public:
    virtual ~Slots() = default;
    // The poll brought jobs, into the slots the worker promised it.
    virtual void PollBrought(std::vector<ActivatedJob> jobs) = 0;
    // The poll has ended. answered: the gateway did not fail it (a poll cut short by Close is no
    // failure of the gateway); brought_jobs: it brought at least one job.
    virtual void PollEnded(bool answered, bool brought_jobs) = 0;
  };

  // options gives the worker's name, job time-out, tenants and long-poll time-out; the poll's
  // events go to queue, which must outlive it.
  JobPoll(std::shared_ptr<Client::Impl> impl, std::string type, JobWorkerOptions options,
          Slots& slots, grpc::CompletionQueue& queue);
  JobPoll(const JobPoll&) = delete;
  JobPoll& operator=(const JobPoll&) = delete;

  // Asks for wanted jobs; long_poll: the gateway may wait up to RequestTimeout for jobs. When the
  // call cannot be sent the poll ends before this returns. Once closed, the poll ends at once.
  void Start(int32_t wanted, bool long_poll) ABSL_LOCKS_EXCLUDED(mu_);
  void OnEvent(bool ok) override ABSL_LOCKS_EXCLUDED(mu_);

  // Starts no other poll, and cancels the one under way if its grace is over; returns at once.
  void Close() ABSL_LOCKS_EXCLUDED(mu_);
  // Returns once the poll under way has ended, cancelling it when its grace is over.
  void AwaitDone() ABSL_LOCKS_EXCLUDED(mu_);

 private:
  // One ActivateJobs call.
  struct Call {
    grpc::ClientContext context;
    gateway_protocol::ActivateJobsRequest request;
    gateway_protocol::ActivateJobsResponse response;
    grpc::Status status;
    std::string token;  // the bearer it carries, for Reauthorize
    int attempt = 0;    // a refused token is renewed and the poll tried once more
    bool brought_jobs = false;
    std::unique_ptr<grpc::ClientAsyncReader<gateway_protocol::ActivateJobsResponse>> reader;
  };
  // What the call has on the queue.
  enum class Queued { kStart, kRead, kFinish };

  // Sends a call; attempt 1 is the second try with a new token.
  void Send(int32_t wanted, bool long_poll, int attempt) ABSL_LOCKS_EXCLUDED(mu_);
  void ReadNext();
  void Finish();
  void Read(bool ok);
  void Finished() ABSL_LOCKS_EXCLUDED(mu_);
  void Ended(bool answered, bool brought_jobs) ABSL_LOCKS_EXCLUDED(mu_);
  void Report(const grpc::Status& status) ABSL_LOCKS_EXCLUDED(mu_);
  bool Closed() ABSL_LOCKS_EXCLUDED(mu_);

  const std::shared_ptr<Client::Impl> impl_;
  const std::string type_;
  const JobWorkerOptions options_;
  Slots& slots_;
  grpc::CompletionQueue& queue_;
  std::unique_ptr<Call> call_;      // queue thread only: the call under way
  Queued queued_ = Queued::kStart;  // queue thread only
  bool failing_ = false;            // queue thread only

  util::sync::Mutex mu_;
  util::sync::CondVar done_cv_;
  bool under_way_ ABSL_GUARDED_BY(mu_) = false;  // from Start until the poll has ended
  bool closed_ ABSL_GUARDED_BY(mu_) = false;
  grpc::ClientContext* sent_ ABSL_GUARDED_BY(mu_) = nullptr;  // the call, once sent
  std::chrono::steady_clock::time_point sent_at_ ABSL_GUARDED_BY(mu_);
};

}  // namespace ostrel::init::zeebe
