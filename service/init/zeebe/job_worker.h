// The job worker: one thread that drives the worker's gRPC completion queue (the poll,
// job_poll.h; with StreamEnabled the job streams, job_stream.h; and the answers to completions),
// and a fixed pool of handler threads (job_handlers.cc). What decides the next poll are two
// values it keeps under its lock: the count of jobs in hand (jobs_in_hand.h) and the poll's pace
// (poll_schedule.h). Not part of the public interface: StartJobWorker (rpc.h) makes one.
//
// One thread reads the polls' answers, the stream's jobs and the completions' answers, so the
// answer that frees a slot is seen on the thread that decides the next poll, and gRPC's polling of
// the connections stays on one thread instead of being handed between several. The thread sleeps
// in the completion queue; another thread wakes it (an alarm on the queue) only when that would
// start a poll. A stream that waits for a free slot is read again by whichever thread frees one.
//
// Thread-safety: as JobWorker; the handler's job client may be used from any thread.
#pragma once

#include <absl/base/thread_annotations.h>
#include <grpcpp/alarm.h>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "service/init/zeebe/job_poll.h"
#include "service/init/zeebe/job_stream.h"
#include "service/init/zeebe/jobs_in_hand.h"
#include "service/init/zeebe/poll_schedule.h"
#include "service/init/zeebe/queue_event.h"
#include "service/init/zeebe/rpc.h"
#include "service/util/sync/mutex.h"

namespace ostrel::init::zeebe {

class GatewayWorker;

// The job client a handler gets: the worker's own reference to the connection, so a handler
// never outlives what it sends through, and the worker's count of completions under way.
class ConnectionJobClient final : public JobClient {
 public:
  ConnectionJobClient(std::shared_ptr<Client::Impl> impl, GatewayWorker& worker)
      : impl_(std::move(impl)), worker_(worker) {}
  Error CompleteJob(const Context& ctx, int64_t key, const std::string& variables_json) override;
  Error FailJob(const Context& ctx, int64_t key, int32_t retries,
                const std::string& message) override;
  void CompleteJobThen(const Context& ctx, int64_t key, std::string variables_json,
                       std::function<void(Error)> done) override;

 private:
  std::shared_ptr<Client::Impl> impl_;
  GatewayWorker& worker_;
};

class GatewayWorker final : public JobWorker, private JobPoll::Slots {
 public:
  GatewayWorker(std::shared_ptr<Client::Impl> impl, std::string type, JobHandler handler,
                JobWorkerOptions options);
  ~GatewayWorker() override;

  void Close() override ABSL_LOCKS_EXCLUDED(mu_);
  void AwaitClose() override ABSL_LOCKS_EXCLUDED(mu_, join_mu_);

  // See ConnectionJobClient::CompleteJobThen.
  void CompleteJobThen(int64_t key, std::string variables_json, std::function<void(Error)> done)
      ABSL_LOCKS_EXCLUDED(mu_);

 private:
  // The loop's wake-up, an alarm another thread sets on the queue.
  class WakeUp final : public QueueEvent {
   public:
    explicit WakeUp(GatewayWorker& worker) : worker_(worker) {}
    void OnEvent(bool /*ok*/) override { worker_.WokenUp(); }

   private:
    GatewayWorker& worker_;
  };

  // The Slots of one stream: the worker's, with the stream's index.
  class StreamSlots final : public JobStream::Slots {
   public:
    StreamSlots(GatewayWorker& worker, int index) : worker_(worker), index_(index) {}
    bool TryReserve() override { return worker_.TryReserve(index_); }
    void Fill(ActivatedJob job) override { worker_.Fill(index_, std::move(job)); }
    void Release() override { worker_.Release(index_); }
    void StreamOpened() override { worker_.SetStream(index_, true, false); }
    void StreamEnded(bool unsupported) override { worker_.SetStream(index_, false, unsupported); }

   private:
    GatewayWorker& worker_;
    const int index_;
  };

  // A completion the gateway did not accept, for a handler thread.
  struct Refusal {
    int64_t key = 0;
    std::string variables;
    bool retry = false;  // the token was refused: once more with a new one
    std::string error;
    std::function<void(Error)> done;
  };

  // The completion queue's thread: starts polls when they are due and hands every event to its
  // owner.
  void Run() ABSL_LOCKS_EXCLUDED(mu_);
  // When the loop wakes without an event: when it looks at the poll next while none is under way,
  // and at the latest after kLongestSleep, so the liveness tick keeps coming.
  std::chrono::system_clock::time_point NextTick() ABSL_LOCKS_EXCLUDED(mu_);
  // Whether a look at the poll now would start one.
  bool WouldPoll(std::chrono::steady_clock::time_point now) const
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Wakes the loop from another thread, once per sleep.
  void Wake() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void WokenUp() ABSL_LOCKS_EXCLUDED(mu_);
  // Looks at the poll when it is time and starts one when it is due.
  void MaybePoll() ABSL_LOCKS_EXCLUDED(mu_);

  // JobPoll::Slots.
  void PollBrought(std::vector<ActivatedJob> jobs) override ABSL_LOCKS_EXCLUDED(mu_);
  void PollEnded(bool answered, bool brought_jobs) override ABSL_LOCKS_EXCLUDED(mu_);

  // JobStream::Slots of stream i, called by that stream.
  bool TryReserve(int i) ABSL_LOCKS_EXCLUDED(mu_);
  void Fill(int i, ActivatedJob job) ABSL_LOCKS_EXCLUDED(mu_);
  void Release(int i) ABSL_LOCKS_EXCLUDED(mu_);
  void SetStream(int i, bool open, bool unsupported) ABSL_LOCKS_EXCLUDED(mu_);
  // The stream that may read into a slot just freed, which is reserved for it; the caller then
  // has it read (ReadIntoReserved), outside the lock.
  JobStream* StreamToRead() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  // A handler thread: refused completions first, then the jobs in the order they came.
  void Handle() ABSL_LOCKS_EXCLUDED(mu_);
  void HandleRefusal(const Refusal& refusal);
  // After a job left the worker's hands; on_loop: on the loop's own thread, which looks at the
  // poll again after every event anyway. When the freed slot was reserved for a stream that waited
  // for one, that stream: the caller then has it read (ReadIntoReserved).
  [[nodiscard]] JobStream* JobLeftHands(bool on_loop) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  std::shared_ptr<Client::Impl> impl_;
  ConnectionJobClient job_client_;
  const std::string type_;
  const JobHandler handler_;
  const JobWorkerOptions options_;

  util::sync::Mutex mu_;
  util::sync::CondVar queue_cv_;  // wakes the handlers
  JobsInHand count_ ABSL_GUARDED_BY(mu_);
  PollSchedule schedule_ ABSL_GUARDED_BY(mu_);
  std::deque<ActivatedJob> jobs_ ABSL_GUARDED_BY(mu_);
  // Completions not accepted, taken before new jobs.
  std::deque<Refusal> refusals_ ABSL_GUARDED_BY(mu_);
  // When the loop looks at the poll again, if nothing happens before.
  std::chrono::steady_clock::time_point next_look_ ABSL_GUARDED_BY(mu_){};
  bool long_polls_ ABSL_GUARDED_BY(mu_);  // false while the worker streams
  // At or below the threshold, since the last look.
  bool job_finished_ ABSL_GUARDED_BY(mu_) = false;
  bool stream_changed_ ABSL_GUARDED_BY(mu_) = false;
  bool closing_ ABSL_GUARDED_BY(mu_) = false;
  bool intake_done_ ABSL_GUARDED_BY(mu_) = false;      // polling and the stream have ended
  bool wake_set_ ABSL_GUARDED_BY(mu_) = false;         // the wake-up is on its way
  bool queue_shut_down_ ABSL_GUARDED_BY(mu_) = false;  // no more wake-ups

  grpc::CompletionQueue queue_;
  grpc::Alarm wake_;  // after queue_: cancelled before the queue goes
  WakeUp wake_up_{*this};
  JobPoll poll_;  // after queue_, which its calls use

  util::sync::Mutex join_mu_;
  // With StreamEnabled. Each stream calls the worker through its adapter, declared before the
  // streams so that it outlives them.
  std::vector<std::unique_ptr<StreamSlots>> stream_adapters_;
  std::vector<std::unique_ptr<JobStream>> streams_;
  std::thread io_;
  std::vector<std::thread> handlers_;
};

}  // namespace ostrel::init::zeebe
