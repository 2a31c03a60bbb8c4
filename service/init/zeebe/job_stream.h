// A job worker's job stream: one StreamActivatedJobs call at a time, read on the worker's
// completion queue and opened again, after a back-off, whenever it ends. A worker may open several
// (StreamCount), each reading one job at a time into a slot of its own. Not part of the public
// interface.
//
// The stream shares its worker's bound on jobs in hand: it reads a job only into a slot the worker
// has reserved for it, so while every slot is taken the stream is not read, and gRPC flow control
// holds back what the gateway pushes beyond ClientOptions::StreamWindow (by default too small for
// a job; see rpc.h). When no slot is free, the worker remembers that the stream waits and calls
// ReadIntoReserved once it has reserved one. Close() cancels the call under way; every job read
// before that is with the worker already.
//
// The stream's events come to the thread that drives the worker's completion queue, which hands
// them to OnEvent; no thread of its own waits on it, so a pushed job wakes one thread.
//
// Thread-safety: OnEvent runs on the queue's thread; ReadIntoReserved, Close and AwaitDone may be
// called from any thread. The Slots calls come under the stream's lock, so the worker must not
// call the stream while it holds a lock the Slots calls take.
#pragma once

#include <absl/base/thread_annotations.h>
#include <grpcpp/alarm.h>

#include <chrono>
#include <memory>
#include <optional>
#include <random>
#include <string>

#include "service/init/zeebe/queue_event.h"
#include "service/init/zeebe/rpc.h"
#include "service/util/sync/mutex.h"

namespace ostrel::init::zeebe {

class JobStream final : public QueueEvent {
 public:
  // The worker's side of the stream.
  class Slots {
   public:
    virtual ~Slots() = default;
    // Reserves a free job slot for the next read; false when none is free (the worker then calls
    // ReadIntoReserved once it has reserved one) or the worker closes.
    virtual bool TryReserve() = 0;
    // The reserved slot now holds job.
    virtual void Fill(ActivatedJob job) = 0;
    // The reserved slot is given back unused.
    virtual void Release() = 0;
    // A call was opened, or it has ended; unsupported: the gateway has no job streams, and no
    // call is opened again.
    virtual void StreamOpened() = 0;
    virtual void StreamEnded(bool unsupported) = 0;
  };

  // options gives the worker's name, job time-out, tenants and back-off; the stream's events go to
  // queue, which must outlive it.
  JobStream(std::shared_ptr<Client::Impl> impl, std::string type, JobWorkerOptions options,
            Slots& slots, grpc::CompletionQueue& queue);
  JobStream(const JobStream&) = delete;
  JobStream& operator=(const JobStream&) = delete;

  // Opens the first call; on the queue's thread.
  void Open() ABSL_LOCKS_EXCLUDED(mu_);
  void OnEvent(bool ok) override ABSL_LOCKS_EXCLUDED(mu_);
  // Reads into the slot the worker reserved for the stream that waited for one.
  void ReadIntoReserved() ABSL_LOCKS_EXCLUDED(mu_);

  // Ends the call under way and opens no other; returns at once.
  void Close() ABSL_LOCKS_EXCLUDED(mu_);
  // Returns once the stream has ended after Close: no call and no back-off left on the queue.
  void AwaitDone() ABSL_LOCKS_EXCLUDED(mu_);

 private:
  // What the stream has on the queue: at most one thing at a time.
  enum class Queued { kNothing, kStart, kRead, kFinish, kRetry };

  // One StreamActivatedJobs call.
  struct Call {
    grpc::ClientContext context;
    std::string token;  // the bearer it carries, for Reauthorize
    int attempt = 0;    // a refused token is renewed and the call opened once more
    std::unique_ptr<grpc::ClientAsyncReader<gateway_protocol::ActivatedJob>> reader;
    gateway_protocol::ActivatedJob job;  // the read under way reads into it
    grpc::Status status;
    std::chrono::steady_clock::time_point opened;
    bool connected = false;  // it has brought a job
  };

  // Opens a call; attempt 1 is the second try with a new token.
  void OpenCall(int attempt) ABSL_LOCKS_EXCLUDED(mu_);
  // Reads the next job if a slot is free; ends the call once the stream is closed.
  void ReadNext() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void Finish() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void Started(bool ok) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void Read(bool ok) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // The attempt to open next at once (a refused token), if any.
  std::optional<int> Finished() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // The call has ended with status: opened again after the back-off, unless the stream is closed
  // or the gateway has no streams.
  void Ended(const grpc::Status& status, bool delivered,
             std::chrono::steady_clock::time_point opened) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Logs the first end of a streak, as the polls do.
  void ReportEnd(const grpc::Status& status);
  void SetDone() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  const std::shared_ptr<Client::Impl> impl_;
  const std::string type_;
  const JobWorkerOptions options_;
  Slots& slots_;
  grpc::CompletionQueue& queue_;
  gateway_protocol::StreamActivatedJobsRequest request_;
  std::mt19937 rng_;                    // queue thread only
  bool failing_ = false;                // queue thread only
  std::chrono::milliseconds delay_{0};  // the back-off; queue thread only

  util::sync::Mutex mu_;
  util::sync::CondVar done_cv_;
  std::unique_ptr<Call> call_ ABSL_GUARDED_BY(mu_);        // while one is open or ending
  Queued queued_ ABSL_GUARDED_BY(mu_) = Queued::kNothing;  // kRetry: the back-off's alarm
  bool closed_ ABSL_GUARDED_BY(mu_) = false;
  bool done_ ABSL_GUARDED_BY(mu_) = false;
  grpc::Alarm retry_;
};

}  // namespace ostrel::init::zeebe
