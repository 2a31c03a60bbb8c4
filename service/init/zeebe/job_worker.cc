// The job worker: one thread that drives the worker's gRPC completion queue (the polls, which are
// asynchronous calls, with StreamEnabled the job streams' reads (job_stream.h), and the answers to
// completions), and a fixed pool of handler threads.
//
// The worker keeps at most MaxJobsActive jobs in hand (received and not yet handled or answered),
// counting the slots promised to a poll under way and to each stream's next read as taken. The
// poll loop asks for more when the count is at or below the threshold: at start, at every tick of
// the poll interval, whenever a job leaves the worker's hands and as soon as a poll that brought
// jobs has ended, so throughput is not capped by the tick. (When jobs trickle in, polling again at
// once also keeps a poll waiting at the gateway while a job is handled, and the handler that
// finishes it need not wake the loop.) After a failed poll the interval grows exponentially (with
// jitter) up to the back-off maximum; the first successful poll brings it back to the poll
// interval.
//
// One thread reads the polls' answers, the stream's jobs and the completions' answers, so the
// answer that frees a slot is seen on the thread that decides the next poll, and gRPC's polling of
// the connections stays on one thread instead of being handed between several. The thread sleeps
// in the completion queue; another thread wakes it (an alarm on the queue) only when that would
// start a poll. A stream that waits for a free slot is read again by whichever thread frees one.
//
// A handler's completion is sent without waiting for the answer (CompleteJobThen), so a handler
// thread goes on to the next job at once; the job counts as in hand until its answer has been
// handled. A failed completion (or one to try again with a new token) goes back to a handler
// thread, where failing the job may block.
//
// While the stream is open, jobs come through it as they are created, and a poll only fetches
// what it did not bring: jobs that were waiting before it opened, that came back after a
// time-out or a failure, or that the gateway kept for polling while the stream had no free slot
// to read into. Those have already waited (a time-out, a retry back-off), so the loop then asks
// every kStreamPollInterval (or PollInterval, if longer) rather than at every tick. When jobs
// may be piling up for polling (the stream had to wait for a slot, or the last poll got all it
// asked for) it asks as soon as the jobs in hand fall to the threshold, as without a stream.
// A poll never waits for jobs while the worker streams: a new job is pushed. While the stream is
// down, polling goes on at the poll interval.
//
// With StreamCount above 1 the worker opens that many streams, all alike: each reads one job at
// a time into a slot of its own, so several jobs can be on their way without any waiting beyond
// MaxJobsActive; "while the stream is open" above means while any of them is.
//
// Close stops polling and cancels the streams' calls. A poll under way is given until kPollGrace
// after its start to end by itself: a gateway that has jobs answers at once, so jobs it has
// already handed out still reach the worker instead of timing out at the engine. A poll still
// open after that is waiting for jobs that are not there, and is cancelled. The handler threads
// take every job received and end once the queue is empty and every completion sent has been
// answered; then the completion queue is shut down and its thread ends.
#include <absl/base/thread_annotations.h>
#include <grpcpp/alarm.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <exception>
#include <thread>
#include <vector>

#include "service/init/zeebe/job_stream.h"
#include "service/init/zeebe/rpc.h"
#include "service/logger/logger.h"
#include "service/metrics/health.h"
#include "service/metrics/metrics.h"
#include "service/util/sync/mutex.h"

namespace ostrel::init::zeebe {

namespace {

constexpr std::chrono::milliseconds kPollGrace{250};
constexpr std::chrono::milliseconds kStreamPollInterval = std::chrono::seconds(5);

class Worker;

// The job client a handler gets: the worker's own reference to the connection, so a handler
// never outlives what it sends through, and the worker's count of completions under way.
class ConnectionJobClient final : public JobClient {
 public:
  ConnectionJobClient(std::shared_ptr<Client::Impl> impl, Worker& worker)
      : impl_(std::move(impl)), worker_(worker) {}
  Error CompleteJob(const Context&, int64_t key, const std::string& variables_json) override {
    return impl_->CompleteJob(key, variables_json);
  }
  Error FailJob(const Context&, int64_t key, int32_t retries, const std::string& message) override {
    return impl_->FailJob(key, retries, message);
  }
  void CompleteJobThen(const Context& ctx, int64_t key, std::string variables_json,
                       std::function<void(Error)> done) override;

 private:
  std::shared_ptr<Client::Impl> impl_;
  Worker& worker_;
};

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

ActivatedJob FromProto(const gateway_protocol::ActivatedJob& job) {
  ActivatedJob out;
  out.Key = job.key();
  out.Type = job.type();
  out.BpmnProcessId = job.bpmnprocessid();
  out.ElementId = job.elementid();
  out.CustomHeaders = job.customheaders();
  out.Variables = job.variables();
  out.Worker = job.worker();
  out.Retries = job.retries();
  out.Deadline = job.deadline();
  out.ProcessInstanceKey = job.processinstancekey();
  out.Activated = std::chrono::steady_clock::now();
  return out;
}

namespace {

class Worker final : public JobWorker {
 public:
  Worker(std::shared_ptr<Client::Impl> impl, std::string type, JobHandler handler,
         JobWorkerOptions options)
      : impl_(impl),
        job_client_(std::move(impl), *this),
        type_(std::move(type)),
        handler_(std::move(handler)),
        options_(std::move(options)),
        stream_interval_(std::max(options_.PollInterval, kStreamPollInterval)),
        rng_(std::random_device{}()) {
    options_.MaxJobsActive = std::max<int32_t>(options_.MaxJobsActive, 1);
    options_.Concurrency = std::max(options_.Concurrency, 1);
    threshold_ = static_cast<int32_t>(
        std::lround(options_.MaxJobsActive * std::clamp(options_.PollThreshold, 0.0, 1.0)));
    interval_ = options_.PollInterval;
    last_poll_ = std::chrono::steady_clock::now() - stream_interval_;  // the first is due
    if (options_.StreamEnabled && options_.MaxJobsActive >= 2) {
      long_polls_ = false;
      const int count = std::clamp(options_.StreamCount, 1, options_.MaxJobsActive - 1);
      stream_slots_.resize(count);
      for (int i = 0; i < count; ++i) {
        stream_adapters_.push_back(std::make_unique<StreamSlots>(*this, i));
        streams_.push_back(
            std::make_unique<JobStream>(impl_, type_, options_, *stream_adapters_.back(), queue_));
      }
    }
    io_ = std::thread([this] { Run(); });
    for (int i = 0; i < options_.Concurrency; ++i) handlers_.emplace_back([this] { Handle(); });
  }

  ~Worker() override {
    Close();
    AwaitClose();
  }

  void Close() override ABSL_LOCKS_EXCLUDED(mu_) {
    {
      util::sync::MutexLock lock(mu_);
      closing_ = true;
      if (poll_call_ != nullptr && std::chrono::steady_clock::now() >= poll_started_ + kPollGrace) {
        poll_call_->TryCancel();
      }
      Wake();
    }
    for (auto& stream : streams_) stream->Close();
  }

  void AwaitClose() override ABSL_LOCKS_EXCLUDED(mu_, join_mu_) {
    util::sync::MutexLock join_lock(join_mu_);
    {
      util::sync::MutexLock lock(mu_);
      if (closing_) {
        poll_cv_.WaitUntil(mu_, poll_started_ + kPollGrace,
                           [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return !polling_; });
        if (poll_call_ != nullptr) poll_call_->TryCancel();
        // Cancelled, the poll ends at once; once closing, no other starts.
        poll_cv_.Wait(mu_, [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return !polling_; });
      }
    }
    for (auto& stream : streams_) stream->AwaitDone();
    {
      util::sync::MutexLock lock(mu_);
      intake_done_ = true;
    }
    queue_cv_.NotifyAll();
    for (auto& t : handlers_) {
      if (t.joinable()) t.join();
    }
    // The handlers have ended, so every completion sent has been answered.
    if (io_.joinable()) {
      {
        util::sync::MutexLock lock(mu_);
        queue_shut_down_ = true;
      }
      queue_.Shutdown();
      io_.join();
    }
  }

 private:
  // Tags of the poll's events on the completion queue; any other tag but the wake-up's is a
  // stream's event or the answer to a completion.
  enum PollEvent { kPollStarted, kPollRead, kPollFinished, kWakeUp, kEvents };
  void* Tag(PollEvent event) { return &tags_[event]; }

  // The completion queue's thread: starts polls when they are due and handles every event.
  void Run() ABSL_LOCKS_EXCLUDED(mu_) {
    for (auto& stream : streams_) stream->Open();
    while (true) {
      metrics::PollLoopTicked();
      MaybePoll();
      void* tag = nullptr;
      bool ok = false;
      const auto status = queue_.AsyncNext(&tag, &ok, NextTick());
      if (status == grpc::CompletionQueue::SHUTDOWN) return;
      if (status == grpc::CompletionQueue::TIMEOUT) continue;
      if (tag == Tag(kPollStarted)) {
        PollStarted(ok);
      } else if (tag == Tag(kPollRead)) {
        PollRead(ok);
      } else if (tag == Tag(kPollFinished)) {
        PollFinished();
      } else if (tag == Tag(kWakeUp)) {
        util::sync::MutexLock lock(mu_);
        wake_set_ = false;
      } else if (!HandleStreamEvent(tag, ok)) {
        impl_->AnswerCompletion(tag);
      }
    }
  }

  // When the loop wakes without an event: when it looks at the poll next while none is under way,
  // and at the latest after kLongestSleep, so the liveness tick keeps coming.
  std::chrono::system_clock::time_point NextTick() ABSL_LOCKS_EXCLUDED(mu_) {
    static constexpr std::chrono::seconds kLongestSleep{10};
    const auto now = std::chrono::steady_clock::now();
    auto sleep = std::chrono::steady_clock::duration(kLongestSleep);
    {
      util::sync::MutexLock lock(mu_);
      if (!polling_ && !closing_) sleep = std::min(sleep, next_look_ - now);
    }
    return std::chrono::system_clock::now() +
           std::max(sleep, std::chrono::steady_clock::duration::zero());
  }

  // When the loop looks at the poll again, unless a job finishes or the stream changes first: at
  // the next tick, and while the stream is open not before the stream's poll interval is up.
  std::chrono::steady_clock::time_point NextLook(std::chrono::steady_clock::time_point now) const
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    auto next = now + interval_;
    if (StreamOpen() && !backlog_) {
      next = std::max(next, last_poll_ + std::max(interval_, stream_interval_));
    }
    return next;
  }

  // Whether a look at the poll now would start one.
  bool WouldPoll(std::chrono::steady_clock::time_point now) const
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    const bool due =
        !StreamOpen() || backlog_ || now >= last_poll_ + std::max(interval_, stream_interval_);
    return due && InHand() <= threshold_ && FreeSlots() > 0;
  }

  // Wakes the loop from another thread, once per sleep.
  void Wake() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    if (wake_set_ || queue_shut_down_) return;
    wake_set_ = true;
    wake_.Set(&queue_, gpr_now(GPR_CLOCK_MONOTONIC), Tag(kWakeUp));
  }

  // Looks at the poll when it is time (the tick, a finished job, a change of the stream) and
  // starts one when it is due.
  void MaybePoll() ABSL_LOCKS_EXCLUDED(mu_) {
    int32_t wanted = 0;
    bool long_poll = false;
    {
      util::sync::MutexLock lock(mu_);
      const auto now = std::chrono::steady_clock::now();
      if (closing_ || polling_ || (now < next_look_ && !job_finished_ && !stream_changed_)) return;
      job_finished_ = false;
      stream_changed_ = false;
      if (!WouldPoll(now)) {
        next_look_ = NextLook(now);
        return;
      }
      wanted = FreeSlots();
      poll_reserved_ = wanted;
      polling_ = true;
      backlog_ = false;
      last_poll_ = now;
      long_poll = long_polls_;
    }
    StartPoll(wanted, long_poll, 0);
  }

  // Slots a poll may ask for: neither in hand nor promised, and not those streams wait for.
  int32_t FreeSlots() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    int32_t kept = 0;
    for (const StreamSlot& slot : stream_slots_) kept += slot.reserved || slot.waiting ? 1 : 0;
    return options_.MaxJobsActive - InHand() - poll_reserved_ - kept;
  }

  // One ActivateJobs call under way, read on the completion queue.
  struct Poll {
    grpc::ClientContext call;
    gateway_protocol::ActivateJobsRequest request;
    gateway_protocol::ActivateJobsResponse response;
    grpc::Status status;
    std::string token;
    int attempt = 0;  // a refused token is renewed and the poll tried once more
    bool brought_jobs = false;
    std::unique_ptr<grpc::ClientAsyncReader<gateway_protocol::ActivateJobsResponse>> reader;
  };

  // Starts an ActivateJobs call for wanted jobs; when it cannot be sent the poll ends here.
  void StartPoll(int32_t wanted, bool long_poll, int attempt) ABSL_LOCKS_EXCLUDED(mu_) {
    auto poll = std::make_unique<Poll>();
    poll->attempt = attempt;
    gateway_protocol::ActivateJobsRequest& request = poll->request;
    request.set_type(type_);
    request.set_worker(options_.Name);
    request.set_timeout(options_.Timeout.count());
    request.set_maxjobstoactivate(wanted);
    request.set_requesttimeout(long_poll ? options_.RequestTimeout.count() : -1);
    for (const auto& tenant : options_.TenantIds) request.add_tenantids(tenant);
    // The gateway holds the call up to RequestTimeout; leave it room to answer.
    poll->call.set_deadline(std::chrono::system_clock::now() + options_.RequestTimeout +
                            std::chrono::seconds(10));
    if (grpc::Status refused = impl_->Authorize(poll->call, poll->token); !refused.ok()) {
      ReportPoll(refused);
      PollEnded(false);
      return;
    }
    {
      util::sync::MutexLock lock(mu_);
      if (closing_) {
        lock.Unlock();
        PollEnded(true);
        return;
      }
      poll_call_ = &poll->call;
      poll_started_ = std::chrono::steady_clock::now();
    }
    if (!impl_->Begin(&poll->call)) {
      {
        util::sync::MutexLock lock(mu_);
        poll_call_ = nullptr;
      }
      ReportPoll(ClosedStatus());
      PollEnded(false);
      return;
    }
    poll->reader = impl_->stub->PrepareAsyncActivateJobs(&poll->call, poll->request, &queue_);
    poll_ = std::move(poll);
    poll_->reader->StartCall(Tag(kPollStarted));
  }

  void PollStarted(bool ok) {
    if (ok) {
      poll_->reader->Read(&poll_->response, Tag(kPollRead));
    } else {
      poll_->reader->Finish(&poll_->status, Tag(kPollFinished));
    }
  }

  void PollRead(bool ok) ABSL_LOCKS_EXCLUDED(mu_) {
    if (!ok) {
      poll_->reader->Finish(&poll_->status, Tag(kPollFinished));
      return;
    }
    const gateway_protocol::ActivateJobsResponse& response = poll_->response;
    {
      util::sync::MutexLock lock(mu_);
      for (const auto& job : response.jobs()) jobs_.push_back(FromProto(job));
      active_ += response.jobs_size();
      if (response.jobs_size() > 0) poll_->brought_jobs = true;
      poll_reserved_ = std::max(poll_reserved_ - response.jobs_size(), 0);
      metrics::JobsActivated(response.jobs_size());
    }
    // One handler per job; the others sleep on. Woken after the unlock, a handler does not wait
    // for the lock at once.
    for (int i = 0; i < response.jobs_size(); ++i) queue_cv_.NotifyOne();
    poll_->reader->Read(&poll_->response, Tag(kPollRead));
  }

  void PollFinished() ABSL_LOCKS_EXCLUDED(mu_) {
    std::unique_ptr<Poll> poll = std::move(poll_);
    impl_->End(&poll->call);
    {
      util::sync::MutexLock lock(mu_);
      poll_call_ = nullptr;
    }
    const grpc::Status& status = poll->status;
    if (!status.ok() && poll->attempt == 0 && impl_->Reauthorize(status, poll->token)) {
      StartPoll(poll->request.maxjobstoactivate(), poll->request.requesttimeout() >= 0, 1);
      return;
    }
    ReportPoll(status);
    bool closing = false;
    {
      util::sync::MutexLock lock(mu_);
      closing = closing_;
    }
    // A poll cut short by Close is not a failure of the gateway.
    PollEnded(status.ok() || closing, poll->brought_jobs);
  }

  // The poll is over: the next one at once if it brought jobs, after the poll interval if not, or
  // after a back-off if it failed.
  void PollEnded(bool ok, bool brought_jobs = false) ABSL_LOCKS_EXCLUDED(mu_) {
    std::vector<JobStream*> resume;  // the poll's slots may let several waiting streams read
    {
      util::sync::MutexLock lock(mu_);
      interval_ = ok ? options_.PollInterval : NextBackoff(options_.PollBackoff, interval_, rng_);
      // A poll that got all it asked for may have left more behind.
      if (poll_reserved_ == 0) backlog_ = true;
      poll_reserved_ = 0;
      polling_ = false;
      const auto now = std::chrono::steady_clock::now();
      next_look_ = ok && brought_jobs ? now : NextLook(now);
      while (JobStream* stream = ReserveForStream()) resume.push_back(stream);
      poll_cv_.NotifyAll();
    }
    for (JobStream* stream : resume) stream->ReadIntoReserved();
  }

  // Logs the first failure of a streak and the recovery after it, not every retry.
  void ReportPoll(const grpc::Status& status) ABSL_LOCKS_EXCLUDED(mu_) {
    metrics::PollAnswered(status.error_code());
    if (status.ok()) {
      if (failing_) logger::Debugf("job worker {} of {}: polling again", options_.Name, type_);
      failing_ = false;
      return;
    }
    {
      util::sync::MutexLock lock(mu_);
      if (closing_) return;
    }
    if (!failing_) {
      logger::Errorf("job worker {} of {}: activate jobs: {}", options_.Name, type_,
                     StatusText(status));
    }
    failing_ = true;
  }

  // JobStream::Slots of stream i, called by that stream.
  bool TryReserve(int i) ABSL_LOCKS_EXCLUDED(mu_) {
    util::sync::MutexLock lock(mu_);
    if (closing_) return false;
    if (!StreamSlotFree()) {
      // Jobs the gateway could not push meanwhile are left for polling.
      backlog_ = true;
      stream_slots_[i].waiting = true;
      return false;
    }
    stream_slots_[i].reserved = true;
    return true;
  }

  // Whether a stream may have a slot: one is neither in hand nor promised to a poll or a stream.
  bool StreamSlotFree() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    int32_t reserved = 0;
    for (const StreamSlot& slot : stream_slots_) reserved += slot.reserved ? 1 : 0;
    return InHand() + poll_reserved_ + reserved < options_.MaxJobsActive;
  }

  // Reserves a slot for a stream that waits for one, when one is free, and returns that stream;
  // the caller then lets it read into the slot, outside the lock.
  JobStream* ReserveForStream() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    if (closing_) return nullptr;
    for (size_t i = 0; i < stream_slots_.size(); ++i) {
      StreamSlot& slot = stream_slots_[i];
      if (!slot.waiting) continue;
      if (!StreamSlotFree()) return nullptr;
      slot.waiting = false;
      slot.reserved = true;
      return streams_[i].get();
    }
    return nullptr;
  }

  void Fill(int i, ActivatedJob job) ABSL_LOCKS_EXCLUDED(mu_) {
    {
      util::sync::MutexLock lock(mu_);
      stream_slots_[i].reserved = false;
      ++active_;
      jobs_.push_back(std::move(job));
    }
    queue_cv_.NotifyOne();
  }

  void Release(int i) ABSL_LOCKS_EXCLUDED(mu_) {
    util::sync::MutexLock lock(mu_);
    stream_slots_[i].reserved = false;
  }

  void SetStream(int i, bool open, bool unsupported) ABSL_LOCKS_EXCLUDED(mu_) {
    util::sync::MutexLock lock(mu_);
    stream_slots_[i].open = open;
    if (unsupported) long_polls_ = true;
    stream_changed_ = true;
    Wake();
  }

  // Whether any stream has a call open: polls then only fetch what the streams do not bring.
  bool StreamOpen() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    return std::any_of(stream_slots_.begin(), stream_slots_.end(),
                       [](const StreamSlot& slot) { return slot.open; });
  }

  // Hands tag to the stream whose event it is; false when it is none of theirs.
  bool HandleStreamEvent(void* tag, bool ok) {
    return std::any_of(
        streams_.begin(), streams_.end(),
        [&](const std::unique_ptr<JobStream>& stream) { return stream->Handle(tag, ok); });
  }

  // The Slots of one stream: the worker's, with the stream's index.
  class StreamSlots final : public JobStream::Slots {
   public:
    StreamSlots(Worker& worker, int index) : worker_(worker), index_(index) {}
    bool TryReserve() override { return worker_.TryReserve(index_); }
    void Fill(ActivatedJob job) override { worker_.Fill(index_, std::move(job)); }
    void Release() override { worker_.Release(index_); }
    void StreamOpened() override { worker_.SetStream(index_, true, false); }
    void StreamEnded(bool unsupported) override { worker_.SetStream(index_, false, unsupported); }

   private:
    Worker& worker_;
    const int index_;
  };

  void Handle() ABSL_LOCKS_EXCLUDED(mu_) {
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
        return !refusals_.empty() || !jobs_.empty() || (intake_done_ && completing_ == 0);
      });
      if (!refusals_.empty()) {
        Refusal refusal = std::move(refusals_.front());
        refusals_.pop_front();
        lock.Unlock();
        HandleRefusal(refusal);
        lock.Lock();
        --completing_;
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
      --active_;
      stream_reads = JobLeftHands(/*on_loop=*/false);
    }
  }

 public:
  // See ConnectionJobClient::CompleteJobThen.
  void CompleteJobThen(int64_t key, std::string variables_json, std::function<void(Error)> done)
      ABSL_LOCKS_EXCLUDED(mu_) {
    {
      util::sync::MutexLock lock(mu_);
      ++completing_;
    }
    impl_->CompleteJobAsync(key, variables_json, queue_,
                            [this, key, variables_json, done = std::move(done)](
                                const grpc::Status& status, const std::string& token) mutable {
                              if (status.ok()) {
                                // On the loop's thread.
                                RunContinuation(done, {}, key);
                                util::sync::MutexLock lock(mu_);
                                --completing_;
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

 private:
  // A completion the gateway did not accept, for a handler thread.
  struct Refusal {
    int64_t key = 0;
    std::string variables;
    bool retry = false;  // the token was refused: once more with a new one
    std::string error;
    std::function<void(Error)> done;
  };

  void HandleRefusal(const Refusal& refusal) {
    Error err = refusal.retry ? impl_->CompleteJob(refusal.key, refusal.variables)
                              : errors::Errorf("{}", refusal.error);
    RunContinuation(refusal.done, std::move(err), refusal.key);
  }

  int32_t InHand() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return active_ + completing_; }

  // After a job left the worker's hands; on_loop: on the loop's own thread, which looks at the
  // poll again after every event anyway. When the freed slot was reserved for a stream that waited
  // for one, that stream: the caller then has it read (ReadIntoReserved).
  [[nodiscard]] JobStream* JobLeftHands(bool on_loop) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    // The loop only polls at or below the threshold, and waking it for every job would cost a
    // thread switch per job: only when it would poll now.
    if (InHand() <= threshold_) {
      job_finished_ = true;
      if (!on_loop && !polling_ && !closing_ && WouldPoll(std::chrono::steady_clock::now())) Wake();
    }
    // The handlers wait for the last answer before they end.
    if (intake_done_ && completing_ == 0) queue_cv_.NotifyAll();
    return ReserveForStream();
  }

  std::shared_ptr<Client::Impl> impl_;
  ConnectionJobClient job_client_;
  const std::string type_;
  const JobHandler handler_;
  JobWorkerOptions options_;
  const std::chrono::milliseconds stream_interval_;  // the poll tick while the stream is open
  int32_t threshold_ = 0;
  std::mt19937 rng_;            // loop thread only
  bool failing_ = false;        // loop thread only
  std::unique_ptr<Poll> poll_;  // loop thread only: the poll under way
  char tags_[kEvents] = {};     // their addresses are the poll's tags

  util::sync::Mutex mu_;
  util::sync::CondVar poll_cv_;   // wakes AwaitClose when a poll ends
  util::sync::CondVar queue_cv_;  // wakes the handlers
  std::deque<ActivatedJob> jobs_ ABSL_GUARDED_BY(mu_);
  // Completions not accepted, taken before new jobs.
  std::deque<Refusal> refusals_ ABSL_GUARDED_BY(mu_);
  int32_t active_ ABSL_GUARDED_BY(mu_) = 0;         // received and not yet handled
  int32_t completing_ ABSL_GUARDED_BY(mu_) = 0;     // completions sent and not yet answered
  int32_t poll_reserved_ ABSL_GUARDED_BY(mu_) = 0;  // promised to the poll under way
  // The poll interval, grown after failures; the last poll's start.
  std::chrono::milliseconds interval_ ABSL_GUARDED_BY(mu_){0};
  std::chrono::steady_clock::time_point last_poll_ ABSL_GUARDED_BY(mu_);
  // When the loop looks at the poll again, if nothing happens before.
  std::chrono::steady_clock::time_point next_look_ ABSL_GUARDED_BY(mu_){};
  // What the worker knows of each job stream, by the stream's index.
  struct StreamSlot {
    bool open = false;      // it has a call open
    bool reserved = false;  // a slot is promised to its read under way
    bool waiting = false;   // it waits for a slot; polls leave one for it
  };
  std::vector<StreamSlot> stream_slots_ ABSL_GUARDED_BY(mu_);
  // The gateway may hold jobs for polling: since the last poll began, a stream had to wait for
  // a slot, or that poll got all it asked for.
  bool backlog_ ABSL_GUARDED_BY(mu_) = false;
  bool long_polls_ ABSL_GUARDED_BY(mu_) = true;  // false while the worker streams
  bool polling_ ABSL_GUARDED_BY(mu_) = false;    // from a poll's start until it has ended
  bool job_finished_ ABSL_GUARDED_BY(mu_) =
      false;  // at or below the threshold, since the last look
  bool stream_changed_ ABSL_GUARDED_BY(mu_) = false;
  bool closing_ ABSL_GUARDED_BY(mu_) = false;
  bool intake_done_ ABSL_GUARDED_BY(mu_) = false;  // polling and the stream have ended
  grpc::ClientContext* poll_call_ ABSL_GUARDED_BY(mu_) = nullptr;  // the poll's call, once sent
  std::chrono::steady_clock::time_point poll_started_ ABSL_GUARDED_BY(mu_);
  bool wake_set_ ABSL_GUARDED_BY(mu_) = false;         // the wake-up is on its way
  bool queue_shut_down_ ABSL_GUARDED_BY(mu_) = false;  // no more wake-ups

  grpc::CompletionQueue queue_;
  grpc::Alarm wake_;  // after queue_: cancelled before the queue goes

  util::sync::Mutex join_mu_;
  // With StreamEnabled. Each stream calls the worker through its adapter, declared before the
  // streams so that it outlives them.
  std::vector<std::unique_ptr<StreamSlots>> stream_adapters_;
  std::vector<std::unique_ptr<JobStream>> streams_;
  std::thread io_;
  std::vector<std::thread> handlers_;
};

void ConnectionJobClient::CompleteJobThen(const Context&, int64_t key, std::string variables_json,
                                          std::function<void(Error)> done) {
  worker_.CompleteJobThen(key, std::move(variables_json), std::move(done));
}

}  // namespace

std::unique_ptr<JobWorker> StartJobWorker(std::shared_ptr<Client::Impl> impl, std::string type,
                                          JobHandler handler, JobWorkerOptions options) {
  return std::make_unique<Worker>(std::move(impl), std::move(type), std::move(handler),
                                  std::move(options));
}

}  // namespace ostrel::init::zeebe
