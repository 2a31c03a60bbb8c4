// A job worker's job stream: one StreamActivatedJobs call at a time, read on a thread of its own
// and opened again, after a back-off, whenever it ends. Not part of the public interface.
//
// The stream shares its worker's bound on jobs in hand: it reads a job only into a slot the worker
// has reserved for it, so while every slot is taken the stream is not read, and gRPC flow control
// holds back what the gateway pushes beyond ClientOptions::StreamWindow (by default too small for
// a job; see rpc.h). Close() cancels the call under way; every job read before that
// is with the worker already.
//
// Thread-safety: Close() and Join() may be called from any thread. The Slots calls come from the
// stream's thread, never while the stream holds a lock of its own.
#pragma once

#include <absl/base/thread_annotations.h>

#include <memory>
#include <random>
#include <string>
#include <thread>

#include "service/init/zeebe/rpc.h"
#include "service/util/sync/mutex.h"

namespace ostrel::init::zeebe {

class JobStream {
 public:
  // The worker's side of the stream.
  class Slots {
   public:
    virtual ~Slots() = default;
    // Waits until a job slot is free and reserves it; false once the worker closes.
    virtual bool Reserve() = 0;
    // The reserved slot now holds job.
    virtual void Fill(ActivatedJob job) = 0;
    // The reserved slot is given back unused.
    virtual void Release() = 0;
    // A call was opened, or it has ended; unsupported: the gateway has no job streams, and no
    // call is opened again.
    virtual void StreamOpened() = 0;
    virtual void StreamEnded(bool unsupported) = 0;
  };

  // Starts the stream's thread; options gives the worker's name, job time-out, tenants and
  // back-off.
  JobStream(std::shared_ptr<Client::Impl> impl, std::string type, JobWorkerOptions options,
            Slots& slots);
  ~JobStream();  // closes and joins
  JobStream(const JobStream&) = delete;
  JobStream& operator=(const JobStream&) = delete;

  // Ends the call under way and opens no other; returns at once.
  void Close() ABSL_LOCKS_EXCLUDED(mu_);
  // Returns once the stream's thread has ended. Call Close first.
  void Join();

 private:
  void Run();
  // One call, opened again once if the gateway refused the token. delivered: it read a job.
  grpc::Status Follow(const gateway_protocol::StreamActivatedJobsRequest& request, bool& delivered);
  // Reads the call's jobs into reserved slots until it ends or the worker closes.
  grpc::Status Read(grpc::ClientContext& call,
                    const gateway_protocol::StreamActivatedJobsRequest& request, bool& delivered);
  // Logs the first end of a streak, as the polls do.
  void ReportEnd(const grpc::Status& status);
  bool Closed() ABSL_LOCKS_EXCLUDED(mu_);
  // False when closed while waiting.
  bool Sleep(std::chrono::milliseconds delay) ABSL_LOCKS_EXCLUDED(mu_);

  const std::shared_ptr<Client::Impl> impl_;
  const std::string type_;
  const JobWorkerOptions options_;
  Slots& slots_;
  std::mt19937 rng_;      // stream thread only
  bool failing_ = false;  // stream thread only

  util::sync::Mutex mu_;
  util::sync::CondVar closed_cv_;
  bool closed_ ABSL_GUARDED_BY(mu_) = false;
  grpc::ClientContext* call_ ABSL_GUARDED_BY(mu_) = nullptr;  // the call under way

  std::thread thread_;  // last: starts once the members above are made
};

}  // namespace ostrel::init::zeebe
