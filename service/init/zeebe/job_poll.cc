/*
 * Runs one ActivateJobs call as a chain of completion queue events. Send starts the call, OnEvent
 * picks the next step from queued_, reads repeat until one fails, and Finish then fetches the
 * status that Finished acts on. Just one operation is queued at a time, which is why a single
 * queued_ is enough. The lock covers only what Close and AwaitDone share with the queue's thread.
 */
#include "service/init/zeebe/job_poll.h"

#include "service/logger/logger.h"
#include "service/metrics/health.h"
#include "service/metrics/metrics.h"

namespace ostrel::init::zeebe {

namespace {

constexpr std::chrono::milliseconds kPollGrace{250};

}  // namespace

JobPoll::JobPoll(std::shared_ptr<Client::Impl> impl, std::string type, JobWorkerOptions options,
                 Slots& slots, grpc::CompletionQueue& queue)
    : impl_(std::move(impl)),
      type_(std::move(type)),
      options_(std::move(options)),
      slots_(slots),
      queue_(queue) {}

void JobPoll::Start(int32_t wanted, bool long_poll) {
  {
    // Set before Send, which may end the poll before it returns; set afterwards, it would stay
    // true and AwaitDone would never return.
    util::sync::MutexLock lock(mu_);
    under_way_ = true;
  }
  Send(wanted, long_poll, 0);
}

void JobPoll::Send(int32_t wanted, bool long_poll, int attempt) {
  auto call = std::make_unique<Call>();
  call->attempt = attempt;
  gateway_protocol::ActivateJobsRequest& request = call->request;
  request.set_type(type_);
  request.set_worker(options_.Name);
  request.set_timeout(options_.Timeout.count());
  request.set_maxjobstoactivate(wanted);
  // A negative value turns long polling off; Finished reads the sign back to repeat the call in
  // the same mode.
  request.set_requesttimeout(long_poll ? options_.RequestTimeout.count() : -1);
  for (const auto& tenant : options_.TenantIds) request.add_tenantids(tenant);
  // The gateway holds the call up to RequestTimeout; leave it room to answer.
  call->context.set_deadline(std::chrono::system_clock::now() + options_.RequestTimeout +
                             std::chrono::seconds(10));
  if (grpc::Status refused = impl_->Authorize(call->context, call->token); !refused.ok()) {
    Report(refused);
    return Ended(false, false);
  }
  {
    util::sync::MutexLock lock(mu_);
    // Checked under the same lock that publishes sent_, so a Close either is seen here or finds
    // the context it may cancel.
    if (closed_) {
      lock.Unlock();
      return Ended(true, false);
    }
    sent_ = &call->context;
    sent_at_ = std::chrono::steady_clock::now();
  }
  if (!impl_->Begin(&call->context)) {
    {
      // The call is destroyed on return, so the pointer must go first or Close could cancel a dead
      // context.
      util::sync::MutexLock lock(mu_);
      sent_ = nullptr;
    }
    Report(ClosedStatus());
    return Ended(false, false);
  }
  call->reader = impl_->stub->PrepareAsyncActivateJobs(&call->context, call->request, &queue_);
  call_ = std::move(call);
  queued_ = Queued::kStart;
  call_->reader->StartCall(Tag());
}

void JobPoll::OnEvent(bool ok) {
  switch (queued_) {
    case Queued::kStart:
      // A failed start still needs Finish, which yields the reason.
      return ok ? ReadNext() : Finish();
    case Queued::kRead:
      return Read(ok);
    case Queued::kFinish:
      return Finished();
  }
}

void JobPoll::ReadNext() {
  queued_ = Queued::kRead;
  call_->reader->Read(&call_->response, Tag());
}

void JobPoll::Finish() {
  queued_ = Queued::kFinish;
  call_->reader->Finish(&call_->status, Tag());
}

void JobPoll::Read(bool ok) {
  // A failed read means no more messages, not necessarily an error; the status tells which.
  if (!ok) return Finish();
  const auto& received = call_->response.jobs();
  metrics::JobsActivated(received.size());
  if (!received.empty()) {
    call_->brought_jobs = true;
    std::vector<ActivatedJob> jobs;
    jobs.reserve(received.size());
    for (const auto& job : received) jobs.push_back(FromProto(job));
    slots_.PollBrought(std::move(jobs));
  }
  ReadNext();
}

void JobPoll::Finished() {
  // Taken out of call_ so that a retry can install its own call while this one's request is still
  // read below.
  std::unique_ptr<Call> call = std::move(call_);
  impl_->End(&call->context);
  {
    util::sync::MutexLock lock(mu_);
    sent_ = nullptr;
  }
  const grpc::Status& status = call->status;
  // Only attempt 0 retries, so a second refusal ends the poll. under_way_ stays true in between,
  // and the worker hears of one poll, not two.
  if (!status.ok() && call->attempt == 0 && impl_->Reauthorize(status, call->token)) {
    return Send(call->request.maxjobstoactivate(), call->request.requesttimeout() >= 0, 1);
  }
  Report(status);
  Ended(status.ok() || Closed(), call->brought_jobs);
}

// The worker is told before under_way_ clears, so AwaitDone cannot return ahead of the poll's last
// call into slots_.
void JobPoll::Ended(bool answered, bool brought_jobs) {
  slots_.PollEnded(answered, brought_jobs);
  {
    util::sync::MutexLock lock(mu_);
    under_way_ = false;
  }
  done_cv_.NotifyAll();
}

// Failing twice and then succeeding logs one error and one recovery, while the metric counts all
// three answers.
void JobPoll::Report(const grpc::Status& status) {
  metrics::PollAnswered(status.error_code());
  if (status.ok()) {
    if (failing_) logger::Debugf("job worker {} of {}: polling again", options_.Name, type_);
    failing_ = false;
    return;
  }
  // After Close a failure may just be the cancellation, so it is neither logged nor added to the
  // streak.
  if (Closed()) return;
  if (!failing_) {
    logger::Errorf("job worker {} of {}: activate jobs: {}", options_.Name, type_,
                   StatusText(status));
  }
  failing_ = true;
}

bool JobPoll::Closed() {
  util::sync::MutexLock lock(mu_);
  return closed_;
}

void JobPoll::Close() {
  util::sync::MutexLock lock(mu_);
  closed_ = true;
  // Closing 100 ms after the send leaves the call alone; at 300 ms it is cancelled here.
  if (sent_ != nullptr && std::chrono::steady_clock::now() >= sent_at_ + kPollGrace) {
    sent_->TryCancel();
  }
}

void JobPoll::AwaitDone() {
  util::sync::MutexLock lock(mu_);
  // If 100 ms have passed since the send, this waits at most 150 ms more; with the grace already
  // over it does not wait.
  done_cv_.WaitUntil(mu_, sent_at_ + kPollGrace,
                     [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return !under_way_; });
  if (sent_ != nullptr) sent_->TryCancel();
  // Cancelled, the poll ends at once; once closed, no other starts.
  done_cv_.Wait(mu_, [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return !under_way_; });
}

}  // namespace ostrel::init::zeebe
