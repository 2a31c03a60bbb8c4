#include "tools/devgateway/job_store.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <utility>

namespace ostrel::devgateway {

namespace gw = gateway_protocol;

namespace {

int64_t EpochMs(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// Gives job to worker until timeout from now.
void Assign(Job& job, const std::string& worker, int64_t timeoutMs, uint64_t activation) {
  job.activated = std::chrono::steady_clock::now();
  job.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  job.deadlineEpochMs =
      EpochMs(std::chrono::system_clock::now() + std::chrono::milliseconds(timeoutMs));
  job.worker = worker;
  job.activation = activation;
}

// The job as a worker receives it.
void Describe(const Job& job, const std::string& variables, gw::ActivatedJob* out) {
  out->set_key(job.key);
  out->set_type(job.type);
  out->set_processinstancekey(job.processInstanceKey);
  out->set_bpmnprocessid(job.bpmnProcessId);
  out->set_processdefinitionversion(1);
  out->set_processdefinitionkey(job.key - 2);
  out->set_elementid(job.elementId);
  out->set_elementinstancekey(job.key - 3);
  out->set_customheaders(job.customHeaders);
  out->set_worker(job.worker);
  out->set_retries(job.retries);
  out->set_deadline(job.deadlineEpochMs);
  out->set_variables(variables);
  out->set_tenantid("<default>");
}

// Sets every top-level member of update (an object text, or empty) in the variables document.
void MergeVariables(std::string& document, const std::string& update) {
  if (update.empty()) return;
  const auto members = nlohmann::json::parse(update, nullptr, /*allow_exceptions=*/false);
  if (!members.is_object() || members.empty()) return;
  auto variables = nlohmann::json::parse(document, nullptr, /*allow_exceptions=*/false);
  if (!variables.is_object()) variables = nlohmann::json::object();
  for (const auto& [name, value] : members.items()) variables[name] = value;
  document = variables.dump();
}

}  // namespace

JobStore::JobStore(std::chrono::milliseconds defaultRequestTimeout)
    : defaultRequestTimeout_(defaultRequestTimeout) {}

int64_t JobStore::Enqueue(const std::string& type, const std::string& customHeaders,
                          const std::string& variables, int32_t retries,
                          const std::string& bpmnProcessId, const std::string& elementId) {
  util::sync::MutexLock lock(mu_);
  Job job;
  job.key = nextKey_;
  nextKey_ += 8;  // room for the instance, element and definition keys below a job's
  job.processInstanceKey = ProcessInstanceOf(job.key);
  job.type = type;
  job.customHeaders = customHeaders.empty() ? "{}" : customHeaders;
  instances_[job.processInstanceKey] = variables.empty() ? "{}" : variables;
  job.retries = retries;
  job.bpmnProcessId = bpmnProcessId;
  job.elementId = elementId;
  job.enqueued = std::chrono::steady_clock::now();
  const int64_t key = job.key;
  Push(jobs_.emplace(key, std::move(job)).first->second);
  cv_.NotifyAll();
  return key;
}

Error JobStore::SetVariables(int64_t processInstanceKey, const std::string& variables) {
  const auto members = nlohmann::json::parse(variables, nullptr, /*allow_exceptions=*/false);
  if (!members.is_object()) {
    return errors::Errorf("variables must be a JSON object, not '{}'", variables);
  }
  util::sync::MutexLock lock(mu_);
  auto it = instances_.find(processInstanceKey);
  if (it == instances_.end()) {
    return errors::Errorf("no process instance with key '{}'", processInstanceKey);
  }
  MergeVariables(it->second, variables);
  return {};
}

std::string JobStore::Variables(int64_t processInstanceKey) const {
  util::sync::MutexLock lock(mu_);
  auto it = instances_.find(processInstanceKey);
  return it == instances_.end() ? std::string() : it->second;
}

void JobStore::Activate(grpc::ServerContext* context, const gw::ActivateJobsRequest* request,
                        grpc::ServerWriter<gw::ActivateJobsResponse>* writer) {
  {
    util::sync::MutexLock lock(mu_);
    lastActivation_ = {request->worker(),
                       request->timeout(),
                       request->maxjobstoactivate(),
                       request->requesttimeout(),
                       {request->tenantids().begin(), request->tenantids().end()}};
  }
  const bool longPoll = request->requesttimeout() >= 0;
  const auto pollTimeout = request->requesttimeout() == 0
                               ? defaultRequestTimeout_
                               : std::chrono::milliseconds(request->requesttimeout());
  const SteadyTime pollEnd = std::chrono::steady_clock::now() + pollTimeout;

  util::sync::MutexLock lock(mu_);
  while (true) {
    const SteadyTime now = std::chrono::steady_clock::now();
    Expire(now);
    gw::ActivateJobsResponse response;
    const uint64_t activation = nextActivation_++;
    std::vector<int64_t> keys;
    for (auto& [key, job] : jobs_) {
      if (response.jobs_size() >= request->maxjobstoactivate()) break;
      if (job.type != request->type() || job.state != JobState::kActivatable || job.retryAt > now) {
        continue;
      }
      job.state = JobState::kActivated;
      Assign(job, request->worker(), request->timeout(), activation);
      keys.push_back(key);
      Describe(job, instances_[job.processInstanceKey], response.add_jobs());
    }
    if (!keys.empty()) {
      activated_ += static_cast<int64_t>(keys.size());
      lock.Unlock();
      if (!writer->Write(response)) {
        // The worker is gone: the jobs never reached it, so they are free again at once.
        lock.Lock();
        activated_ -= static_cast<int64_t>(keys.size());
        for (int64_t key : keys) {
          auto it = jobs_.find(key);
          if (it != jobs_.end() && it->second.state == JobState::kActivated &&
              it->second.activation == activation) {
            it->second.state = JobState::kActivatable;
            it->second.retryAt = SteadyTime{};
          }
        }
        cv_.NotifyAll();
      }
      return;
    }
    if (!longPoll || now >= pollEnd || stopping_ || context->IsCancelled()) {
      return;
    }
    // Cancellation has no wake-up of its own: look again at least every 50 ms.
    const SteadyTime wake =
        std::min({pollEnd, NextChange(now), now + std::chrono::milliseconds(50)});
    cv_.WaitUntil(mu_, wake);
  }
}

void JobStore::Stream(grpc::ServerContext* context, const gw::StreamActivatedJobsRequest* request,
                      grpc::ServerWriter<gw::ActivatedJob>* writer) {
  auto stream = std::make_shared<PushStream>();
  stream->request = {request->type(),
                     request->worker(),
                     request->timeout(),
                     {request->tenantids().begin(), request->tenantids().end()}};
  stream->context = context;
  util::sync::MutexLock lock(mu_);
  lastStream_ = stream->request;
  streams_.push_back(stream);
  while (!stream->ended && !stopping_ && !context->IsCancelled()) {
    if (stream->backlog.empty()) {
      // Cancellation has no wake-up of its own: look again at least every 50 ms.
      cv_.WaitFor(mu_, std::chrono::milliseconds(50));
      continue;
    }
    const int64_t key = stream->backlog.front();
    stream->backlog.pop_front();
    auto it = jobs_.find(key);
    if (it == jobs_.end() || it->second.state != JobState::kPushing) continue;
    // Activated as its write starts, so the deadline the worker reads is the one that counts.
    Assign(it->second, request->worker(), request->timeout(), nextActivation_++);
    gw::ActivatedJob out;
    Describe(it->second, instances_[it->second.processInstanceKey], &out);
    stream->writing = true;
    lock.Unlock();
    // Returns once the worker's connection has taken the job in: with a worker that reads no
    // more, gRPC flow control holds it here.
    const bool written = writer->Write(out);
    lock.Lock();
    stream->writing = false;
    if (!written) {
      Unpush(key);
      break;
    }
    ++activated_;
    ++pushed_;
    // The worker may have completed it already.
    it = jobs_.find(key);
    if (it != jobs_.end() && it->second.state == JobState::kPushing) {
      it->second.state = JobState::kActivated;
    }
  }
  // What the stream has not written is free again.
  std::erase(streams_, stream);
  for (int64_t key : stream->backlog) Unpush(key);
}

grpc::Status JobStore::Complete(const gw::CompleteJobRequest* request) {
  util::sync::MutexLock lock(mu_);
  auto it = jobs_.find(request->jobkey());
  if (it == jobs_.end()) {
    return grpc::Status(grpc::StatusCode::NOT_FOUND,
                        fmt::format("Command 'COMPLETE' rejected with code 'NOT_FOUND': Expected "
                                    "to complete job with key '{}', but no such job was found",
                                    request->jobkey()));
  }
  if (it->second.state == JobState::kIncident) {
    return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION,
                        fmt::format("Command 'COMPLETE' rejected with code 'INVALID_STATE': "
                                    "Expected to complete job with key '{}', but it is in state "
                                    "'FAILED'",
                                    request->jobkey()));
  }
  completed_.push_back({it->first, it->second.type, request->variables(), it->second.enqueued,
                        it->second.activated, std::chrono::steady_clock::now()});
  MergeVariables(instances_[it->second.processInstanceKey], request->variables());
  jobs_.erase(it);
  return grpc::Status::OK;
}

grpc::Status JobStore::Fail(const gw::FailJobRequest* request) {
  util::sync::MutexLock lock(mu_);
  auto it = jobs_.find(request->jobkey());
  if (it == jobs_.end()) {
    return grpc::Status(grpc::StatusCode::NOT_FOUND,
                        fmt::format("Command 'FAIL' rejected with code 'NOT_FOUND': Expected to "
                                    "fail job with key '{}', but no such job was found",
                                    request->jobkey()));
  }
  Job& job = it->second;
  if (job.state == JobState::kIncident) {
    return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION,
                        fmt::format("Command 'FAIL' rejected with code 'INVALID_STATE': Expected "
                                    "to fail job with key '{}', but it is in state 'FAILED'",
                                    request->jobkey()));
  }
  failed_.push_back(
      {job.key, request->retries(), request->errormessage(), request->retrybackoff()});
  job.retries = request->retries();
  if (job.retries > 0) {
    job.state = JobState::kActivatable;
    job.retryAt = std::chrono::steady_clock::now() +
                  std::chrono::milliseconds(std::max<int64_t>(request->retrybackoff(), 0));
    cv_.NotifyAll();
  } else {
    job.state = JobState::kIncident;
    incidents_.push_back({job.key, request->errormessage()});
  }
  return grpc::Status::OK;
}

void JobStore::AcceptCalls() {
  util::sync::MutexLock lock(mu_);
  stopping_ = false;
}

void JobStore::EndCalls() {
  util::sync::MutexLock lock(mu_);
  stopping_ = true;
  EndStreams();
}

ActivationRequest JobStore::LastActivation() const {
  util::sync::MutexLock lock(mu_);
  return lastActivation_;
}

StreamRequest JobStore::LastStream() const {
  util::sync::MutexLock lock(mu_);
  return lastStream_;
}

int64_t JobStore::OpenStreams() const {
  util::sync::MutexLock lock(mu_);
  return static_cast<int64_t>(std::count_if(streams_.begin(), streams_.end(),
                                            [](const auto& stream) { return !stream->ended; }));
}

void JobStore::BreakStreams() {
  util::sync::MutexLock lock(mu_);
  EndStreams();
}

std::vector<CompletedJob> JobStore::Completed() const {
  util::sync::MutexLock lock(mu_);
  return completed_;
}

std::vector<FailedJob> JobStore::Failed() const {
  util::sync::MutexLock lock(mu_);
  return failed_;
}

std::vector<Incident> JobStore::Incidents() const {
  util::sync::MutexLock lock(mu_);
  return incidents_;
}

int64_t JobStore::ActivatedCount() const {
  util::sync::MutexLock lock(mu_);
  return activated_;
}

int64_t JobStore::PushedCount() const {
  util::sync::MutexLock lock(mu_);
  return pushed_;
}

int64_t JobStore::InHandCount() const {
  util::sync::MutexLock lock(mu_);
  const SteadyTime now = std::chrono::steady_clock::now();
  return static_cast<int64_t>(std::count_if(jobs_.begin(), jobs_.end(), [now](auto& kv) {
    return kv.second.state == JobState::kActivated && kv.second.deadline > now;
  }));
}

int64_t JobStore::OpenCount() const {
  util::sync::MutexLock lock(mu_);
  return static_cast<int64_t>(std::count_if(
      jobs_.begin(), jobs_.end(), [](auto& kv) { return kv.second.state != JobState::kIncident; }));
}

bool JobStore::Push(Job& job) {
  for (size_t i = 0; i < streams_.size(); ++i) {
    PushStream& stream = *streams_[(nextStream_ + i) % streams_.size()];
    if (stream.ended || stream.request.Type != job.type ||
        stream.backlog.size() + (stream.writing ? 1 : 0) >= kStreamBacklog) {
      continue;
    }
    nextStream_ = (nextStream_ + i + 1) % streams_.size();
    stream.backlog.push_back(job.key);
    job.state = JobState::kPushing;
    return true;
  }
  return false;
}

void JobStore::Unpush(int64_t key) {
  auto it = jobs_.find(key);
  if (it == jobs_.end() || it->second.state != JobState::kPushing) return;
  it->second.state = JobState::kActivatable;
  it->second.retryAt = SteadyTime{};
  cv_.NotifyAll();
}

void JobStore::EndStreams() {
  for (auto& stream : streams_) {
    stream->ended = true;
    if (stream->writing) stream->context->TryCancel();
  }
  cv_.NotifyAll();
}

void JobStore::Expire(SteadyTime now) {
  for (auto& [key, job] : jobs_) {
    if (job.state == JobState::kActivated && job.deadline <= now) {
      job.state = JobState::kActivatable;
      job.retryAt = now;
    }
  }
}

SteadyTime JobStore::NextChange(SteadyTime now) const {
  SteadyTime next = SteadyTime::max();
  for (const auto& [key, job] : jobs_) {
    if (job.state == JobState::kActivated) next = std::min(next, job.deadline);
    if (job.state == JobState::kActivatable && job.retryAt > now)
      next = std::min(next, job.retryAt);
  }
  return next;
}

}  // namespace ostrel::devgateway
