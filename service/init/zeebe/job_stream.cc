#include "service/init/zeebe/job_stream.h"

#include "service/logger/logger.h"
#include "service/metrics/metrics.h"

namespace ostrel::init::zeebe {

JobStream::JobStream(std::shared_ptr<Client::Impl> impl, std::string type, JobWorkerOptions options,
                     Slots& slots)
    : impl_(std::move(impl)),
      type_(std::move(type)),
      options_(std::move(options)),
      slots_(slots),
      rng_(std::random_device{}()),
      thread_([this] { Run(); }) {}

JobStream::~JobStream() {
  Close();
  Join();
}

void JobStream::Close() {
  util::sync::MutexLock lock(mu_);
  closed_ = true;
  if (call_ != nullptr) call_->TryCancel();
  closed_cv_.NotifyAll();
}

void JobStream::Join() {
  if (thread_.joinable()) thread_.join();
}

bool JobStream::Closed() {
  util::sync::MutexLock lock(mu_);
  return closed_;
}

bool JobStream::Sleep(std::chrono::milliseconds delay) {
  util::sync::MutexLock lock(mu_);
  return !closed_cv_.WaitFor(mu_, delay,
                             [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return closed_; });
}

void JobStream::Run() {
  gateway_protocol::StreamActivatedJobsRequest request;
  request.set_type(type_);
  request.set_worker(options_.Name);
  request.set_timeout(options_.Timeout.count());
  for (const auto& tenant : options_.TenantIds) request.add_tenantids(tenant);

  std::chrono::milliseconds delay{0};
  while (!Closed()) {
    const auto opened = std::chrono::steady_clock::now();
    bool delivered = false;
    const grpc::Status status = Follow(request, delivered);
    const bool unsupported = status.error_code() == grpc::StatusCode::UNIMPLEMENTED;
    slots_.StreamEnded(unsupported);
    if (Closed()) return;
    if (unsupported) {
      // A gateway older than 8.3: asking again would only add calls to the polls.
      logger::Errorf("job worker {} of {}: the gateway does not stream jobs, polling only: {}",
                     options_.Name, type_, StatusText(status));
      return;
    }
    // A stream that brought jobs, or stayed open longer than the longest back-off, was working:
    // its end starts a new streak, reopened after the shortest delay.
    if (delivered || std::chrono::steady_clock::now() - opened >= options_.PollBackoff.Max) {
      failing_ = false;
      delay = std::chrono::milliseconds(0);
    }
    ReportEnd(status);
    delay = NextBackoff(options_.PollBackoff, delay, rng_);
    if (!Sleep(delay)) return;
  }
}

grpc::Status JobStream::Follow(const gateway_protocol::StreamActivatedJobsRequest& request,
                               bool& delivered) {
  for (int attempt = 0;; ++attempt) {
    // No deadline: the stream lasts until the gateway ends it or the worker closes.
    grpc::ClientContext call;
    std::string token;
    if (grpc::Status refused = impl_->Authorize(call, token); !refused.ok()) return refused;
    {
      util::sync::MutexLock lock(mu_);
      if (closed_) return grpc::Status::CANCELLED;
      call_ = &call;
    }
    grpc::Status status = ClosedStatus();
    if (impl_->Begin(&call)) {
      status = Read(call, request, delivered);
      impl_->End(&call);
    }
    {
      util::sync::MutexLock lock(mu_);
      call_ = nullptr;
    }
    // A refused token is renewed and the stream opened once more.
    if (attempt > 0 || !impl_->Reauthorize(status, token)) return status;
  }
}

grpc::Status JobStream::Read(grpc::ClientContext& call,
                             const gateway_protocol::StreamActivatedJobsRequest& request,
                             bool& delivered) {
  auto reader = impl_->StreamStub().StreamActivatedJobs(&call, request);
  slots_.StreamOpened();
  gateway_protocol::ActivatedJob job;
  bool connected = false;
  while (true) {
    if (!slots_.Reserve()) {
      // The worker closes: what the gateway still pushes stays with it, unread.
      call.TryCancel();
      break;
    }
    if (!reader->Read(&job)) {
      slots_.Release();
      break;
    }
    if (!connected) {
      impl_->StreamConnected();
      connected = true;
    }
    slots_.Fill(FromProto(job));
    metrics::JobsActivated(1);
    if (failing_) {
      logger::Debugf("job worker {} of {}: streaming again", options_.Name, type_);
      failing_ = false;
    }
    delivered = true;
  }
  return reader->Finish();
}

void JobStream::ReportEnd(const grpc::Status& status) {
  if (!failing_) {
    logger::Errorf("job worker {} of {}: stream activated jobs: {}", options_.Name, type_,
                   status.ok() ? "the gateway ended the stream" : StatusText(status));
  }
  failing_ = true;
}

}  // namespace ostrel::init::zeebe
