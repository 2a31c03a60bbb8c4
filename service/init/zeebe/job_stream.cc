#include "service/init/zeebe/job_stream.h"

#include "service/logger/logger.h"
#include "service/metrics/metrics.h"

namespace ostrel::init::zeebe {

JobStream::JobStream(std::shared_ptr<Client::Impl> impl, std::string type, JobWorkerOptions options,
                     Slots& slots, grpc::CompletionQueue& queue)
    : impl_(std::move(impl)),
      type_(std::move(type)),
      options_(std::move(options)),
      slots_(slots),
      queue_(queue),
      rng_(std::random_device{}()) {
  request_.set_type(type_);
  request_.set_worker(options_.Name);
  request_.set_timeout(options_.Timeout.count());
  for (const auto& tenant : options_.TenantIds) request_.add_tenantids(tenant);
}

void JobStream::Open() { OpenCall(0); }

void JobStream::OpenCall(int attempt) {
  auto call = std::make_unique<Call>();
  call->attempt = attempt;
  call->opened = std::chrono::steady_clock::now();
  // No deadline: the stream lasts until the gateway ends it or the worker closes. Not under the
  // lock: fetching a token may take a while, and Close must not wait for it.
  grpc::Status refused = impl_->Authorize(call->context, call->token);
  util::sync::MutexLock lock(mu_);
  if (closed_) return SetDone();
  if (refused.ok() && !impl_->Begin(&call->context)) refused = ClosedStatus();
  if (!refused.ok()) return Ended(refused, false, call->opened);
  call->reader =
      impl_->StreamStub().PrepareAsyncStreamActivatedJobs(&call->context, request_, &queue_);
  call_ = std::move(call);
  starting_ = true;
  call_->reader->StartCall(Tag(kStarted));
}

bool JobStream::Handle(void* tag, bool ok) {
  if (tag != Tag(kStarted) && tag != Tag(kRead) && tag != Tag(kFinished) && tag != Tag(kRetry)) {
    return false;
  }
  std::optional<int> open;  // the attempt to open next
  {
    util::sync::MutexLock lock(mu_);
    if (tag == Tag(kStarted)) {
      Started(ok);
    } else if (tag == Tag(kRead)) {
      Read(ok);
    } else if (tag == Tag(kFinished)) {
      open = Finished();
    } else {
      retry_set_ = false;
      // A cancelled back-off (ok false) only comes from Close.
      if (closed_ || !ok) {
        SetDone();
      } else {
        open = 0;
      }
    }
  }
  if (open) OpenCall(*open);
  return true;
}

void JobStream::Started(bool ok) {
  starting_ = false;
  slots_.StreamOpened();
  if (ok) return ReadNext();
  Finish();
}

void JobStream::ReadNext() {
  if (closed_) return Finish();
  if (!slots_.TryReserve()) return;  // ReadIntoReserved comes once a slot is free
  reading_ = true;
  call_->reader->Read(&call_->job, Tag(kRead));
}

void JobStream::ReadIntoReserved() {
  util::sync::MutexLock lock(mu_);
  if (call_ == nullptr || starting_ || reading_ || finishing_) {
    slots_.Release();
    return;
  }
  if (closed_) {
    slots_.Release();
    return Finish();
  }
  reading_ = true;
  call_->reader->Read(&call_->job, Tag(kRead));
}

void JobStream::Read(bool ok) {
  reading_ = false;
  if (!ok) {
    slots_.Release();
    return Finish();
  }
  if (!call_->connected) {
    impl_->StreamConnected();
    call_->connected = true;
  }
  slots_.Fill(FromProto(call_->job));
  metrics::JobsActivated(1);
  if (failing_) {
    logger::Debugf("job worker {} of {}: streaming again", options_.Name, type_);
    failing_ = false;
  }
  ReadNext();
}

void JobStream::Finish() {
  finishing_ = true;
  call_->reader->Finish(&call_->status, Tag(kFinished));
}

std::optional<int> JobStream::Finished() {
  finishing_ = false;
  std::unique_ptr<Call> call = std::move(call_);
  impl_->End(&call->context);
  // A refused token is renewed and the stream opened once more.
  if (!closed_ && call->attempt == 0 && impl_->Reauthorize(call->status, call->token)) return 1;
  Ended(call->status, call->connected, call->opened);
  return std::nullopt;
}

void JobStream::Ended(const grpc::Status& status, bool delivered,
                      std::chrono::steady_clock::time_point opened) {
  const bool unsupported = status.error_code() == grpc::StatusCode::UNIMPLEMENTED;
  slots_.StreamEnded(unsupported);
  if (closed_) return SetDone();
  if (unsupported) {
    // A gateway older than 8.3: asking again would only add calls to the polls.
    logger::Errorf("job worker {} of {}: the gateway does not stream jobs, polling only: {}",
                   options_.Name, type_, StatusText(status));
    return SetDone();
  }
  // A stream that brought jobs, or stayed open longer than the longest back-off, was working:
  // its end starts a new streak, reopened after the shortest delay.
  if (delivered || std::chrono::steady_clock::now() - opened >= options_.PollBackoff.Max) {
    failing_ = false;
    delay_ = std::chrono::milliseconds(0);
  }
  ReportEnd(status);
  delay_ = NextBackoff(options_.PollBackoff, delay_, rng_);
  retry_set_ = true;
  retry_.Set(&queue_, std::chrono::system_clock::now() + delay_, Tag(kRetry));
}

void JobStream::ReportEnd(const grpc::Status& status) {
  if (!failing_) {
    logger::Errorf("job worker {} of {}: stream activated jobs: {}", options_.Name, type_,
                   status.ok() ? "the gateway ended the stream" : StatusText(status));
  }
  failing_ = true;
}

void JobStream::Close() {
  util::sync::MutexLock lock(mu_);
  if (closed_) return;
  closed_ = true;
  if (retry_set_) retry_.Cancel();
  if (call_ == nullptr) {
    if (!retry_set_) SetDone();
    return;
  }
  call_->context.TryCancel();
  // A stream that waits for a slot has nothing on the queue that would end it.
  if (!starting_ && !reading_ && !finishing_) Finish();
}

void JobStream::AwaitDone() {
  util::sync::MutexLock lock(mu_);
  done_cv_.Wait(mu_, [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return done_; });
}

void JobStream::SetDone() {
  done_ = true;
  done_cv_.NotifyAll();
}

}  // namespace ostrel::init::zeebe
