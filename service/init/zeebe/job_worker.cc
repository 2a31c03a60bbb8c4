// The job worker: one poller thread that activates jobs, with StreamEnabled a job stream
// (job_stream.h), and a fixed pool of handler threads.
//
// The worker keeps at most MaxJobsActive jobs in hand (received and not yet handled), counting
// the slots promised to a poll under way and to the stream's next read as taken. The poller asks
// for more when the count is at or below the threshold: at start, at every tick of the poll
// interval and whenever a handler finishes a job, so throughput is not capped by the tick.
// After a failed poll the interval grows exponentially (with jitter) up to the back-off maximum;
// the first successful poll brings it back to the poll interval.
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
// take every job received and end once the queue is empty.
#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "service/init/zeebe/job_stream.h"
#include "service/init/zeebe/rpc.h"
#include "service/logger/logger.h"
#include "service/metrics/health.h"
#include "service/metrics/metrics.h"

namespace ostrel::init::zeebe {

namespace {

constexpr std::chrono::milliseconds kPollGrace{250};
constexpr std::chrono::milliseconds kStreamPollInterval = std::chrono::seconds(5);

// The job client a handler gets: the worker's own reference to the connection, so a handler
// never outlives what it sends through.
class ConnectionJobClient final : public JobClient {
 public:
  explicit ConnectionJobClient(std::shared_ptr<Client::Impl> impl) : impl_(std::move(impl)) {}
  Error CompleteJob(const Context&, int64_t key, const std::string& variables_json) override {
    return impl_->CompleteJob(key, variables_json);
  }
  Error FailJob(const Context&, int64_t key, int32_t retries, const std::string& message) override {
    return impl_->FailJob(key, retries, message);
  }

 private:
  std::shared_ptr<Client::Impl> impl_;
};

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
        job_client_(std::move(impl)),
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
    for (int i = 0; i < options_.Concurrency; ++i) handlers_.emplace_back([this] { Handle(); });
  }

  ~Worker() override {
    Close();
    AwaitClose();
  }

  void Close() override {
    {
      std::lock_guard lock(mu_);
      closing_ = true;
      if (poll_call_ != nullptr && std::chrono::steady_clock::now() >= poll_started_ + kPollGrace) {
        poll_call_->TryCancel();
      }
      poll_cv_.notify_all();
      slot_cv_.notify_all();
    }
    if (stream_) stream_->Close();
  }

  void AwaitClose() override {
    std::lock_guard join_lock(join_mu_);
    {
      std::unique_lock lock(mu_);
      if (closing_) {
        poll_cv_.wait_until(lock, poll_started_ + kPollGrace,
                            [this] { return poll_call_ == nullptr; });
        if (poll_call_ != nullptr) poll_call_->TryCancel();
      }
    }
    if (poller_.joinable()) poller_.join();
    if (stream_) stream_->Join();
    {
      std::lock_guard lock(mu_);
      intake_done_ = true;
    }
    queue_cv_.notify_all();
    for (auto& t : handlers_) {
      if (t.joinable()) t.join();
    }
  }

 private:
  void Poll() {
    std::chrono::milliseconds interval = options_.PollInterval;
    auto last_poll = std::chrono::steady_clock::now() - stream_interval_;  // the first is due
    std::unique_lock lock(mu_);
    while (!closing_) {
      metrics::PollLoopTicked();
      const auto now = std::chrono::steady_clock::now();
      const bool due =
          !stream_open_ || backlog_ || now >= last_poll + std::max(interval, stream_interval_);
      const int32_t wanted = FreeSlots();
      if (due && active_ <= threshold_ && wanted > 0) {
        poll_reserved_ = wanted;
        backlog_ = false;
        last_poll = now;
        const bool long_poll = long_polls_;
        lock.unlock();
        const bool ok = Activate(wanted, long_poll);
        interval = ok ? options_.PollInterval : NextBackoff(options_.PollBackoff, interval, rng_);
        lock.lock();
        // A poll that got all it asked for may have left more behind.
        if (poll_reserved_ == 0) backlog_ = true;
        poll_reserved_ = 0;
        if (stream_waiting_) slot_cv_.notify_all();
      }
      // The next tick, a finished job (also one that finished during the poll), a change of the
      // stream, or Close.
      auto next = std::chrono::steady_clock::now() + interval;
      if (stream_open_ && !backlog_) {
        next = std::max(next, last_poll + std::max(interval, stream_interval_));
      }
      poll_cv_.wait_until(lock, next,
                          [this] { return closing_ || job_finished_ || stream_changed_; });
      job_finished_ = false;
      stream_changed_ = false;
    }
  }

  // Slots a poll may ask for: neither in hand nor promised, and not the one the stream waits for.
  // Caller holds mu_.
  int32_t FreeSlots() const {
    return options_.MaxJobsActive - active_ - poll_reserved_ -
           (stream_reserved_ || stream_waiting_ ? 1 : 0);
  }

  // One ActivateJobs call, reading every response of its stream. False when it failed.
  bool Activate(int32_t wanted, bool long_poll) {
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
      if (Error err = impl_->Authorize(call, token)) {
        ReportPoll(grpc::Status(grpc::StatusCode::UNAUTHENTICATED, err.Text()));
        break;
      }
      {
        std::lock_guard lock(mu_);
        if (closing_) return true;
        poll_call_ = &call;
        poll_started_ = std::chrono::steady_clock::now();
      }
      if (!impl_->Begin(&call)) {
        {
          std::lock_guard lock(mu_);
          poll_call_ = nullptr;
        }
        ReportPoll(
            grpc::Status(grpc::StatusCode::CANCELLED, "grpc: the client connection is closing"));
        break;
      }
      auto reader = impl_->stub->ActivateJobs(&call, request);
      gateway_protocol::ActivateJobsResponse response;
      while (reader->Read(&response)) {
        std::lock_guard lock(mu_);
        for (const auto& job : response.jobs()) queue_.push_back(FromProto(job));
        active_ += response.jobs_size();
        poll_reserved_ = std::max(poll_reserved_ - response.jobs_size(), 0);
        metrics::JobsActivated(response.jobs_size());
        queue_cv_.notify_all();
      }
      const grpc::Status status = reader->Finish();
      impl_->End(&call);
      {
        std::lock_guard lock(mu_);
        poll_call_ = nullptr;
      }
      ok = status.ok();
      if (ok || attempt > 0 || !impl_->Reauthorize(status, token)) {
        ReportPoll(status);
        break;
      }
    }
    std::lock_guard lock(mu_);
    poll_call_ = nullptr;
    poll_cv_.notify_all();
    // A poll cut short by Close is not a failure of the gateway.
    return ok || closing_;
  }

  // Logs the first failure of a streak and the recovery after it, not every retry.
  void ReportPoll(const grpc::Status& status) {
    metrics::PollAnswered(status.error_code());
    if (status.ok()) {
      if (failing_) logger::Debugf("job worker {} of {}: polling again", options_.Name, type_);
      failing_ = false;
      return;
    }
    {
      std::lock_guard lock(mu_);
      if (closing_) return;
    }
    if (!failing_) {
      logger::Errorf("job worker {} of {}: activate jobs: {}", options_.Name, type_,
                     StatusText(status));
    }
    failing_ = true;
  }

  // JobStream::Slots, called by the stream's thread.
  bool Reserve() override {
    std::unique_lock lock(mu_);
    const auto free = [this] { return active_ + poll_reserved_ < options_.MaxJobsActive; };
    // Jobs the gateway could not push meanwhile are left for polling.
    if (!free()) backlog_ = true;
    stream_waiting_ = true;
    slot_cv_.wait(lock, [&] { return closing_ || free(); });
    stream_waiting_ = false;
    if (closing_) return false;
    stream_reserved_ = true;
    return true;
  }

  void Fill(ActivatedJob job) override {
    std::lock_guard lock(mu_);
    stream_reserved_ = false;
    ++active_;
    queue_.push_back(std::move(job));
    queue_cv_.notify_one();
  }

  void Release() override {
    std::lock_guard lock(mu_);
    stream_reserved_ = false;
  }

  void StreamOpened() override { SetStream(true, false); }
  void StreamEnded(bool unsupported) override { SetStream(false, unsupported); }

  void SetStream(bool open, bool unsupported) {
    std::lock_guard lock(mu_);
    stream_open_ = open;
    if (unsupported) long_polls_ = true;
    stream_changed_ = true;
    poll_cv_.notify_all();
  }

  void Handle() {
    std::unique_lock lock(mu_);
    while (true) {
      queue_cv_.wait(lock, [this] { return !queue_.empty() || intake_done_; });
      if (queue_.empty()) return;  // intake has ended and every received job is handled
      ActivatedJob job = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      try {
        handler_(job_client_, job);
      } catch (const std::exception& e) {
        logger::Errorf("job {} handler error: {}", job.Key, e.what());
      } catch (...) {
        logger::Errorf("job {} handler error: unknown exception", job.Key);
      }
      lock.lock();
      --active_;
      if (stream_waiting_) slot_cv_.notify_one();
      // The poller only acts at or below the threshold; waking it for every job would cost a
      // thread switch per job.
      if (active_ <= threshold_) {
        job_finished_ = true;
        poll_cv_.notify_all();
      }
    }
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

  std::mutex mu_;
  std::condition_variable poll_cv_;   // wakes the poller, and AwaitClose when a poll ends
  std::condition_variable queue_cv_;  // wakes the handlers
  std::condition_variable slot_cv_;   // wakes the stream waiting for a slot
  std::deque<ActivatedJob> queue_;
  int32_t active_ = 0;            // received and not yet handled
  int32_t poll_reserved_ = 0;     // promised to the poll under way, not yet received
  bool stream_reserved_ = false;  // a slot is promised to the stream's read under way
  bool stream_waiting_ = false;   // the stream waits for a slot; polls leave one for it
  // The gateway may hold jobs for polling: since the last poll began, the stream had to wait for
  // a slot, or that poll got all it asked for.
  bool backlog_ = false;
  bool stream_open_ = false;
  bool stream_changed_ = false;
  bool long_polls_ = true;  // false while the worker streams
  bool job_finished_ = false;
  bool closing_ = false;
  bool intake_done_ = false;                  // polling and the stream have ended
  grpc::ClientContext* poll_call_ = nullptr;  // the poll under way
  std::chrono::steady_clock::time_point poll_started_;

  std::mutex join_mu_;
  std::unique_ptr<JobStream> stream_;  // with StreamEnabled
  std::thread poller_;
  std::vector<std::thread> handlers_;
};

}  // namespace

std::unique_ptr<JobWorker> StartJobWorker(std::shared_ptr<Client::Impl> impl, std::string type,
                                          JobHandler handler, JobWorkerOptions options) {
  return std::make_unique<Worker>(std::move(impl), std::move(type), std::move(handler),
                                  std::move(options));
}

}  // namespace ostrel::init::zeebe
