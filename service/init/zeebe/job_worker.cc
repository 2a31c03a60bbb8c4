// The job worker: one poller thread that activates jobs, with StreamEnabled a job stream
// (job_stream.h), and a fixed pool of handler threads.
//
// The worker keeps at most MaxJobsActive jobs in hand (received and not yet handled or answered),
// counting the slots promised to a poll under way and to the stream's next read as taken. The
// poller asks for more when the count is at or below the threshold: at start, at every tick of the
// poll interval and whenever a handler finishes a job, so throughput is not capped by the tick.
// After a failed poll the interval grows exponentially (with jitter) up to the back-off maximum;
// the first successful poll brings it back to the poll interval.
//
// A handler's completion is sent without waiting for the answer (CompleteJobThen), so a handler
// thread goes on to the next job at once; the answers come back on a completion queue of the
// worker's, read by a thread of its own, and the job counts as in hand until its answer has been
// handled. A failed completion (or one to try again with a new token) goes back to a handler
// thread, where failing the job may block.
//
// While the stream is open, jobs come through it as they are created, and a poll only fetches
// what it did not bring: jobs that were waiting before it opened, that came back after a
// time-out or a failure, or that the gateway kept for polling while the stream had no free slot
// to read into. Those have already waited (a time-out, a retry back-off), so the poller then
// asks every kStreamPollInterval (or PollInterval, if longer) rather than at every tick. When
// jobs may be piling up for polling (the stream had to wait for a slot, or the last poll got all
// it asked for) it asks as soon as the jobs in hand fall to the threshold, as without a stream.
// A poll never waits for jobs while the worker streams: a new job is pushed. While the stream is
// down, polling goes on at the poll interval.
//
// Close stops polling and cancels the stream's call. A poll under way is given until kPollGrace
// after its start to end by itself: a gateway that has jobs answers at once, so jobs it has
// already handed out still reach the worker instead of timing out at the engine. A poll still
// open after that is waiting for jobs that are not there, and is cancelled. The handler threads
// take every job received and end once the queue is empty and every completion sent has been
// answered.
#include <absl/base/thread_annotations.h>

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

class Worker final : public JobWorker, private JobStream::Slots {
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
    if (options_.StreamEnabled && options_.MaxJobsActive >= 2) {
      long_polls_ = false;
      stream_ = std::make_unique<JobStream>(impl_, type_, options_,
                                            static_cast<JobStream::Slots&>(*this));
    }
    poller_ = std::thread([this] { Poll(); });
    answerer_ = std::thread([this] { ReadAnswers(); });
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
      poll_cv_.NotifyAll();
      slot_cv_.NotifyAll();
    }
    if (stream_) stream_->Close();
  }

  void AwaitClose() override ABSL_LOCKS_EXCLUDED(mu_, join_mu_) {
    util::sync::MutexLock join_lock(join_mu_);
    {
      util::sync::MutexLock lock(mu_);
      if (closing_) {
        poll_cv_.WaitUntil(
            mu_, poll_started_ + kPollGrace,
            [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return poll_call_ == nullptr; });
        if (poll_call_ != nullptr) poll_call_->TryCancel();
      }
    }
    if (poller_.joinable()) poller_.join();
    if (stream_) stream_->Join();
    {
      util::sync::MutexLock lock(mu_);
      intake_done_ = true;
    }
    queue_cv_.NotifyAll();
    for (auto& t : handlers_) {
      if (t.joinable()) t.join();
    }
    // The handlers have ended, so every completion sent has been answered.
    if (answerer_.joinable()) {
      answers_.Shutdown();
      answerer_.join();
    }
  }

 private:
  void Poll() ABSL_LOCKS_EXCLUDED(mu_) {
    std::chrono::milliseconds interval = options_.PollInterval;
    auto last_poll = std::chrono::steady_clock::now() - stream_interval_;  // the first is due
    util::sync::MutexLock lock(mu_);
    while (!closing_) {
      metrics::PollLoopTicked();
      const auto now = std::chrono::steady_clock::now();
      const bool due =
          !stream_open_ || backlog_ || now >= last_poll + std::max(interval, stream_interval_);
      const int32_t wanted = FreeSlots();
      if (due && InHand() <= threshold_ && wanted > 0) {
        poll_reserved_ = wanted;
        backlog_ = false;
        last_poll = now;
        const bool long_poll = long_polls_;
        lock.Unlock();
        const bool ok = Activate(wanted, long_poll);
        interval = ok ? options_.PollInterval : NextBackoff(options_.PollBackoff, interval, rng_);
        lock.Lock();
        // A poll that got all it asked for may have left more behind.
        if (poll_reserved_ == 0) backlog_ = true;
        poll_reserved_ = 0;
        if (stream_waiting_) slot_cv_.NotifyAll();
      }
      // The next tick, a finished job (also one that finished during the poll), a change of the
      // stream, or Close.
      auto next = std::chrono::steady_clock::now() + interval;
      if (stream_open_ && !backlog_) {
        next = std::max(next, last_poll + std::max(interval, stream_interval_));
      }
      poll_cv_.WaitUntil(mu_, next, [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
        return closing_ || job_finished_ || stream_changed_;
      });
      job_finished_ = false;
      stream_changed_ = false;
    }
  }

  // Slots a poll may ask for: neither in hand nor promised, and not the one the stream waits for.
  int32_t FreeSlots() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    return options_.MaxJobsActive - InHand() - poll_reserved_ -
           (stream_reserved_ || stream_waiting_ ? 1 : 0);
  }

  // One ActivateJobs call, reading every response of its stream. False when it failed.
  bool Activate(int32_t wanted, bool long_poll) ABSL_LOCKS_EXCLUDED(mu_) {
    gateway_protocol::ActivateJobsRequest request;
    request.set_type(type_);
    request.set_worker(options_.Name);
    request.set_timeout(options_.Timeout.count());
    request.set_maxjobstoactivate(wanted);
    request.set_requesttimeout(long_poll ? options_.RequestTimeout.count() : -1);
    for (const auto& tenant : options_.TenantIds) request.add_tenantids(tenant);

    bool ok = false;
    // A refused token is renewed and the poll tried once more.
    for (int attempt = 0; attempt < 2; ++attempt) {
      grpc::ClientContext call;
      // The gateway holds the call up to RequestTimeout; leave it room to answer.
      call.set_deadline(std::chrono::system_clock::now() + options_.RequestTimeout +
                        std::chrono::seconds(10));
      std::string token;
      if (grpc::Status refused = impl_->Authorize(call, token); !refused.ok()) {
        ReportPoll(refused);
        break;
      }
      {
        util::sync::MutexLock lock(mu_);
        if (closing_) return true;
        poll_call_ = &call;
        poll_started_ = std::chrono::steady_clock::now();
      }
      if (!impl_->Begin(&call)) {
        {
          util::sync::MutexLock lock(mu_);
          poll_call_ = nullptr;
        }
        ReportPoll(ClosedStatus());
        break;
      }
      auto reader = impl_->stub->ActivateJobs(&call, request);
      gateway_protocol::ActivateJobsResponse response;
      while (reader->Read(&response)) {
        util::sync::MutexLock lock(mu_);
        for (const auto& job : response.jobs()) queue_.push_back(FromProto(job));
        active_ += response.jobs_size();
        poll_reserved_ = std::max(poll_reserved_ - response.jobs_size(), 0);
        metrics::JobsActivated(response.jobs_size());
        queue_cv_.NotifyAll();
      }
      const grpc::Status status = reader->Finish();
      impl_->End(&call);
      {
        util::sync::MutexLock lock(mu_);
        poll_call_ = nullptr;
      }
      ok = status.ok();
      if (ok || attempt > 0 || !impl_->Reauthorize(status, token)) {
        ReportPoll(status);
        break;
      }
    }
    util::sync::MutexLock lock(mu_);
    poll_call_ = nullptr;
    poll_cv_.NotifyAll();
    // A poll cut short by Close is not a failure of the gateway.
    return ok || closing_;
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

  // JobStream::Slots, called by the stream's thread.
  bool Reserve() override ABSL_LOCKS_EXCLUDED(mu_) {
    util::sync::MutexLock lock(mu_);
    const auto free = [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
      return InHand() + poll_reserved_ < options_.MaxJobsActive;
    };
    // Jobs the gateway could not push meanwhile are left for polling.
    if (!free()) backlog_ = true;
    stream_waiting_ = true;
    slot_cv_.Wait(mu_, [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return closing_ || free(); });
    stream_waiting_ = false;
    if (closing_) return false;
    stream_reserved_ = true;
    return true;
  }

  void Fill(ActivatedJob job) override ABSL_LOCKS_EXCLUDED(mu_) {
    util::sync::MutexLock lock(mu_);
    stream_reserved_ = false;
    ++active_;
    queue_.push_back(std::move(job));
    queue_cv_.NotifyOne();
  }

  void Release() override ABSL_LOCKS_EXCLUDED(mu_) {
    util::sync::MutexLock lock(mu_);
    stream_reserved_ = false;
  }

  void StreamOpened() override { SetStream(true, false); }
  void StreamEnded(bool unsupported) override { SetStream(false, unsupported); }

  void SetStream(bool open, bool unsupported) ABSL_LOCKS_EXCLUDED(mu_) {
    util::sync::MutexLock lock(mu_);
    stream_open_ = open;
    if (unsupported) long_polls_ = true;
    stream_changed_ = true;
    poll_cv_.NotifyAll();
  }

  void Handle() ABSL_LOCKS_EXCLUDED(mu_) {
    util::sync::MutexLock lock(mu_);
    while (true) {
      queue_cv_.Wait(mu_, [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
        return !refusals_.empty() || !queue_.empty() || (intake_done_ && completing_ == 0);
      });
      if (!refusals_.empty()) {
        Refusal refusal = std::move(refusals_.front());
        refusals_.pop_front();
        lock.Unlock();
        HandleRefusal(refusal);
        lock.Lock();
        --completing_;
        JobLeftHands();
        continue;
      }
      // Intake has ended, every received job is handled and every completion answered.
      if (queue_.empty()) return;
      ActivatedJob job = std::move(queue_.front());
      queue_.pop_front();
      lock.Unlock();
      RunGuarded(job.Key, [&] { handler_(job_client_, job); });
      lock.Lock();
      --active_;
      JobLeftHands();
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
    impl_->CompleteJobAsync(key, variables_json, answers_,
                            [this, key, variables_json, done = std::move(done)](
                                const grpc::Status& status, const std::string& token) mutable {
                              if (status.ok()) {
                                RunContinuation(done, {}, key);
                                util::sync::MutexLock lock(mu_);
                                --completing_;
                                JobLeftHands();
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

  // The answers to completions, each handed to the callback it was sent with.
  void ReadAnswers() {
    void* tag = nullptr;
    bool ok = false;
    while (answers_.Next(&tag, &ok)) impl_->AnswerCompletion(tag);
  }

  int32_t InHand() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return active_ + completing_; }

  // After a job left the worker's hands.
  void JobLeftHands() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    if (stream_waiting_) slot_cv_.NotifyOne();
    // The poller only acts at or below the threshold; waking it for every job would cost a
    // thread switch per job.
    if (InHand() <= threshold_) {
      job_finished_ = true;
      poll_cv_.NotifyAll();
    }
    // The handlers wait for the last answer before they end.
    if (intake_done_ && completing_ == 0) queue_cv_.NotifyAll();
  }

  std::shared_ptr<Client::Impl> impl_;
  ConnectionJobClient job_client_;
  const std::string type_;
  const JobHandler handler_;
  JobWorkerOptions options_;
  const std::chrono::milliseconds stream_interval_;  // the poll tick while the stream is open
  int32_t threshold_ = 0;
  std::mt19937 rng_;      // poller thread only
  bool failing_ = false;  // poller thread only

  util::sync::Mutex mu_;
  util::sync::CondVar poll_cv_;   // wakes the poller, and AwaitClose when a poll ends
  util::sync::CondVar queue_cv_;  // wakes the handlers
  util::sync::CondVar slot_cv_;   // wakes the stream waiting for a slot
  std::deque<ActivatedJob> queue_ ABSL_GUARDED_BY(mu_);
  // Completions not accepted, taken before new jobs.
  std::deque<Refusal> refusals_ ABSL_GUARDED_BY(mu_);
  int32_t active_ ABSL_GUARDED_BY(mu_) = 0;         // received and not yet handled
  int32_t completing_ ABSL_GUARDED_BY(mu_) = 0;     // completions sent and not yet answered
  int32_t poll_reserved_ ABSL_GUARDED_BY(mu_) = 0;  // promised to the poll under way
  // A slot is promised to the stream's read under way.
  bool stream_reserved_ ABSL_GUARDED_BY(mu_) = false;
  // The stream waits for a slot; polls leave one for it.
  bool stream_waiting_ ABSL_GUARDED_BY(mu_) = false;
  // The gateway may hold jobs for polling: since the last poll began, the stream had to wait for
  // a slot, or that poll got all it asked for.
  bool backlog_ ABSL_GUARDED_BY(mu_) = false;
  bool stream_open_ ABSL_GUARDED_BY(mu_) = false;
  bool stream_changed_ ABSL_GUARDED_BY(mu_) = false;
  bool long_polls_ ABSL_GUARDED_BY(mu_) = true;  // false while the worker streams
  bool job_finished_ ABSL_GUARDED_BY(mu_) = false;
  bool closing_ ABSL_GUARDED_BY(mu_) = false;
  bool intake_done_ ABSL_GUARDED_BY(mu_) = false;  // polling and the stream have ended
  grpc::ClientContext* poll_call_ ABSL_GUARDED_BY(mu_) = nullptr;  // the poll under way
  std::chrono::steady_clock::time_point poll_started_ ABSL_GUARDED_BY(mu_);

  grpc::CompletionQueue answers_;

  util::sync::Mutex join_mu_;
  std::unique_ptr<JobStream> stream_;  // with StreamEnabled
  std::thread poller_;
  std::thread answerer_;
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
