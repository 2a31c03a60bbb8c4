#include "service/init/zeebe/job_stream.h"

#include <utility>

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
  queued_ = Queued::kStart;
  call_->reader->StartCall(Tag());
}

void JobStream::OnEvent(bool ok) {
  std::optional<int> open;  // the attempt to open next
  {
    util::sync::MutexLock lock(mu_);
    switch (std::exchange(queued_, Queued::kNothing)) {
      case Queued::kStart:
        Started(ok);
        break;
      case Queued::kRead:
        Read(ok);
        break;
      case Queued::kFinish:
        open = Finished();
        break;
      case Queued::kRetry:
        // A cancelled back-off (ok false) only comes from Close.
        if (closed_ || !ok) {
          SetDone();
        } else {
          open = 0;
        }
        break;
      case Queued::kNothing:  // every event of the stream's is one it queued
        break;
    }
  }
  if (open) OpenCall(*open);
}

void JobStream::Started(bool ok) {
  slots_.StreamOpened();
  if (ok) return ReadNext();
  Finish();
}

void JobStream::ReadNext() {
  if (closed_) return Finish();
  if (!slots_.TryReserve()) return;  // ReadIntoReserved comes once a slot is free
  queued_ = Queued::kRead;
  call_->reader->Read(&call_->job, Tag());
}

void JobStream::ReadIntoReserved() {
  util::sync::MutexLock lock(mu_);
  if (call_ == nullptr || queued_ != Queued::kNothing) {
    slots_.Release();
    return;
  }
  if (closed_) {
    slots_.Release();
    return Finish();
  }
  queued_ = Queued::kRead;
  call_->reader->Read(&call_->job, Tag());
}

void JobStream::Read(bool ok) {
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
  queued_ = Queued::kFinish;
  call_->reader->Finish(&call_->status, Tag());
}

std::optional<int> JobStream::Finished() {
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
  queued_ = Queued::kRetry;
  retry_.Set(&queue_, std::chrono::system_clock::now() + delay_, Tag());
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
  if (queued_ == Queued::kRetry) retry_.Cancel();
  if (call_ == nullptr) {
    if (queued_ != Queued::kRetry) SetDone();
    return;
  }
  call_->context.TryCancel();
  // A stream that waits for a slot has nothing on the queue that would end it.
  if (queued_ == Queued::kNothing) Finish();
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
