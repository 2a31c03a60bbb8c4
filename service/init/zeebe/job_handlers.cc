// The job worker's handler threads and the completions they send: a handler's completion is sent
// without waiting for the answer (CompleteJobThen), so a handler thread goes on to the next job at
// once; the job counts as in hand until its answer has been handled. A failed completion (or one
// to try again with a new token) goes back to a handler thread, where failing the job may block.
#include <exception>

#include "service/init/zeebe/job_worker.h"
#include "service/logger/logger.h"

namespace ostrel::init::zeebe {

namespace {

// Runs step, job key's handler or one of its continuations, and logs what escapes it: a job must
// not end the thread it runs on.
template <class Step>
void RunGuarded(int64_t key, Step&& step) {
  try {
    std::forward<Step>(step)();
  } catch (const std::exception& e) {
    logger::Errorf("job {} handler error: {}", key, e.what());
  } catch (...) {
    logger::Errorf("job {} handler error: unknown exception", key);
  }
}

// Runs done(err), guarded.
void RunContinuation(const std::function<void(Error)>& done, Error err, int64_t key) {
  RunGuarded(key, [&] { done(std::move(err)); });
}

}  // namespace

Error ConnectionJobClient::CompleteJob(const Context& /*ctx*/, int64_t key,
                                       const std::string& variables_json) {
  return impl_->CompleteJob(key, variables_json);
}

Error ConnectionJobClient::FailJob(const Context& /*ctx*/, int64_t key, int32_t retries,
                                   const std::string& message) {
  return impl_->FailJob(key, retries, message);
}

void ConnectionJobClient::CompleteJobThen(const Context& /*ctx*/, int64_t key,
                                          std::string variables_json,
                                          std::function<void(Error)> done) {
  worker_.CompleteJobThen(key, std::move(variables_json), std::move(done));
}

void GatewayWorker::CompleteJobThen(int64_t key, std::string variables_json,
                                    std::function<void(Error)> done) {
  {
    util::sync::MutexLock lock(mu_);
    count_.CompletionSent();
  }
  impl_->CompleteJobAsync(key, variables_json, queue_,
                          [this, key, variables_json, done = std::move(done)](
                              const grpc::Status& status, const std::string& token) mutable {
                            if (status.ok()) {
                              // On the loop's thread.
                              RunContinuation(done, {}, key);
                              util::sync::MutexLock lock(mu_);
                              count_.CompletionAnswered();
                              JobStream* stream = JobLeftHands(/*on_loop=*/true);
                              if (stream == nullptr) return;
                              lock.Unlock();
                              stream->ReadIntoReserved();
                              return;
                            }
                            // Not on this thread: a second try and failing the job both wait for
                            // the gateway.
                            const bool retry = impl_->Reauthorize(status, token);
                            util::sync::MutexLock lock(mu_);
                            refusals_.push_back({key, std::move(variables_json), retry,
                                                 StatusText(status), std::move(done)});
                            queue_cv_.NotifyOne();
                          });
}

void GatewayWorker::Handle() {
  util::sync::MutexLock lock(mu_);
  JobStream* stream_reads = nullptr;  // a slot this thread freed was reserved for it
  while (true) {
    if (stream_reads != nullptr) {
      // Outside the lock: the stream's calls into the worker take it.
      lock.Unlock();
      stream_reads->ReadIntoReserved();
      lock.Lock();
    }
    queue_cv_.Wait(mu_, [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
      return !refusals_.empty() || !jobs_.empty() || (intake_done_ && count_.Completing() == 0);
    });
    if (!refusals_.empty()) {
      Refusal refusal = std::move(refusals_.front());
      refusals_.pop_front();
      lock.Unlock();
      HandleRefusal(refusal);
      lock.Lock();
      count_.CompletionAnswered();
      stream_reads = JobLeftHands(/*on_loop=*/false);
      continue;
    }
    // Intake has ended, every received job is handled and every completion answered.
    if (jobs_.empty()) return;
    ActivatedJob job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.Unlock();
    RunGuarded(job.Key, [&] { handler_(job_client_, job); });
    lock.Lock();
    count_.JobHandled();
    stream_reads = JobLeftHands(/*on_loop=*/false);
  }
}

void GatewayWorker::HandleRefusal(const Refusal& refusal) {
  Error err = refusal.retry ? impl_->CompleteJob(refusal.key, refusal.variables)
                            : errors::Errorf("{}", refusal.error);
  RunContinuation(refusal.done, std::move(err), refusal.key);
}

JobStream* GatewayWorker::JobLeftHands(bool on_loop) {
  // The loop only polls at or below the threshold, and waking it for every job would cost a
  // thread switch per job: only when it would poll now.
  if (count_.AtThreshold()) {
    job_finished_ = true;
    if (!on_loop && !closing_ && WouldPoll(std::chrono::steady_clock::now())) Wake();
  }
  // The handlers wait for the last answer before they end.
  if (intake_done_ && count_.Completing() == 0) queue_cv_.NotifyAll();
  return StreamToRead();
}

}  // namespace ostrel::init::zeebe
