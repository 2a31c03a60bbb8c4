#include "service/init/zeebe/job_worker.h"

#include <algorithm>
#include <optional>

#include "service/metrics/health.h"

namespace ostrel::init::zeebe {

namespace {

// Every slot of MaxJobsActive but one may go to a stream, so that polls keep a slot.
int StreamsOf(const JobWorkerOptions& options) {
  if (!options.StreamEnabled || options.MaxJobsActive < 2) return 0;
  return std::clamp(options.StreamCount, 1, options.MaxJobsActive - 1);
}

JobWorkerOptions Bounded(JobWorkerOptions options) {
  options.MaxJobsActive = std::max<int32_t>(options.MaxJobsActive, 1);
  options.Concurrency = std::max(options.Concurrency, 1);
  return options;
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

std::unique_ptr<JobWorker> StartJobWorker(std::shared_ptr<Client::Impl> impl, std::string type,
                                          JobHandler handler, JobWorkerOptions options) {
  return std::make_unique<GatewayWorker>(std::move(impl), std::move(type), std::move(handler),
                                         std::move(options));
}

GatewayWorker::GatewayWorker(std::shared_ptr<Client::Impl> impl, std::string type,
                             JobHandler handler, JobWorkerOptions options)
    : impl_(impl),
      job_client_(std::move(impl), *this),
      type_(std::move(type)),
      handler_(std::move(handler)),
      options_(Bounded(std::move(options))),
      count_(options_.MaxJobsActive, options_.PollThreshold, StreamsOf(options_)),
      schedule_(options_.PollInterval, options_.PollBackoff, std::chrono::steady_clock::now()),
      long_polls_(StreamsOf(options_) == 0),
      poll_(impl_, type_, options_, *this, queue_) {
  for (int i = 0; i < StreamsOf(options_); ++i) {
    stream_adapters_.push_back(std::make_unique<StreamSlots>(*this, i));
    streams_.push_back(
        std::make_unique<JobStream>(impl_, type_, options_, *stream_adapters_.back(), queue_));
  }
  io_ = std::thread([this] { Run(); });
  for (int i = 0; i < options_.Concurrency; ++i) handlers_.emplace_back([this] { Handle(); });
}

GatewayWorker::~GatewayWorker() {
  Close();
  AwaitClose();
}

void GatewayWorker::Close() {
  {
    util::sync::MutexLock lock(mu_);
    closing_ = true;
    Wake();
  }
  poll_.Close();
  for (auto& stream : streams_) stream->Close();
}

// The handler threads take every job received and end once the queue is empty and every
// completion sent has been answered; then the completion queue is shut down and its thread ends.
void GatewayWorker::AwaitClose() {
  util::sync::MutexLock join_lock(join_mu_);
  poll_.AwaitDone();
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

void GatewayWorker::Run() {
  for (auto& stream : streams_) stream->Open();
  while (true) {
    metrics::PollLoopTicked();
    MaybePoll();
    void* tag = nullptr;
    bool ok = false;
    const auto status = queue_.AsyncNext(&tag, &ok, NextTick());
    if (status == grpc::CompletionQueue::SHUTDOWN) return;
    if (status == grpc::CompletionQueue::TIMEOUT) continue;
    EventOf(tag).OnEvent(ok);
  }
}

std::chrono::system_clock::time_point GatewayWorker::NextTick() {
  static constexpr std::chrono::seconds kLongestSleep{10};
  const auto now = std::chrono::steady_clock::now();
  auto sleep = std::chrono::steady_clock::duration(kLongestSleep);
  {
    util::sync::MutexLock lock(mu_);
    if (!count_.PollUnderWay() && !closing_) sleep = std::min(sleep, next_look_ - now);
  }
  return std::chrono::system_clock::now() +
         std::max(sleep, std::chrono::steady_clock::duration::zero());
}

bool GatewayWorker::WouldPoll(std::chrono::steady_clock::time_point now) const {
  return count_.PollWanted() && schedule_.Due(now, count_.StreamsBringJobs());
}

void GatewayWorker::Wake() {
  if (wake_set_ || queue_shut_down_) return;
  wake_set_ = true;
  wake_.Set(&queue_, gpr_now(GPR_CLOCK_MONOTONIC), wake_up_.Tag());
}

void GatewayWorker::WokenUp() {
  util::sync::MutexLock lock(mu_);
  wake_set_ = false;
}

// The loop looks at the poll at start, at every tick of the poll interval, whenever a job leaves
// the worker's hands at or below the threshold, when a stream opens or ends, and as soon as a poll
// that brought jobs has ended, so throughput is not capped by the tick. (When jobs trickle in,
// polling again at once also keeps a poll waiting at the gateway while a job is handled, and the
// handler that finishes it need not wake the loop.) A poll never waits for jobs while the worker
// streams: a new job is pushed. While the streams are down, polling goes on at the poll interval.
void GatewayWorker::MaybePoll() {
  int32_t wanted = 0;
  bool long_poll = false;
  {
    util::sync::MutexLock lock(mu_);
    const auto now = std::chrono::steady_clock::now();
    if (closing_ || count_.PollUnderWay() ||
        (now < next_look_ && !job_finished_ && !stream_changed_)) {
      return;
    }
    job_finished_ = false;
    stream_changed_ = false;
    if (!WouldPoll(now)) {
      next_look_ = schedule_.NextLook(now, count_.StreamsBringJobs());
      return;
    }
    wanted = count_.StartPoll();
    schedule_.PollStarted(now);
    long_poll = long_polls_;
  }
  poll_.Start(wanted, long_poll);
}

void GatewayWorker::PollBrought(std::vector<ActivatedJob> jobs) {
  const auto brought = static_cast<int32_t>(jobs.size());
  {
    util::sync::MutexLock lock(mu_);
    for (ActivatedJob& job : jobs) jobs_.push_back(std::move(job));
    count_.PollBrought(brought);
  }
  // One handler per job; the others sleep on. Woken after the unlock, a handler does not wait for
  // the lock at once.
  for (int32_t i = 0; i < brought; ++i) queue_cv_.NotifyOne();
}

// The next poll at once if this one brought jobs, after the poll interval if not, or after a
// back-off if it failed.
void GatewayWorker::PollEnded(bool answered, bool brought_jobs) {
  std::vector<JobStream*> resume;  // the poll's slots may let several waiting streams read
  {
    util::sync::MutexLock lock(mu_);
    schedule_.PollEnded(answered);
    count_.PollEnded();
    const auto now = std::chrono::steady_clock::now();
    next_look_ =
        answered && brought_jobs ? now : schedule_.NextLook(now, count_.StreamsBringJobs());
    while (JobStream* stream = StreamToRead()) resume.push_back(stream);
  }
  for (JobStream* stream : resume) stream->ReadIntoReserved();
}

bool GatewayWorker::TryReserve(int i) {
  util::sync::MutexLock lock(mu_);
  return !closing_ && count_.ReserveForStream(i);
}

void GatewayWorker::Fill(int i, ActivatedJob job) {
  {
    util::sync::MutexLock lock(mu_);
    count_.StreamFilled(i);
    jobs_.push_back(std::move(job));
  }
  queue_cv_.NotifyOne();
}

void GatewayWorker::Release(int i) {
  util::sync::MutexLock lock(mu_);
  count_.StreamReleased(i);
}

void GatewayWorker::SetStream(int i, bool open, bool unsupported) {
  util::sync::MutexLock lock(mu_);
  count_.SetStreamOpen(i, open);
  if (unsupported) long_polls_ = true;
  stream_changed_ = true;
  Wake();
}

JobStream* GatewayWorker::StreamToRead() {
  if (closing_) return nullptr;
  const std::optional<int> stream = count_.StreamToRead();
  return stream ? streams_[*stream].get() : nullptr;
}

}  // namespace ostrel::init::zeebe
