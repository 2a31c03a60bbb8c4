#include "tools/devgateway/devgateway.h"

#include <fmt/format.h>
#include <grpcpp/grpcpp.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>
#include <utility>

#include "zeebe.grpc.pb.h"

namespace ostrel::devgateway {

namespace gw = gateway_protocol;
using SteadyTime = std::chrono::steady_clock::time_point;

namespace {

// kPushing: activated for a job stream and not yet written to it.
enum class JobState { kActivatable, kPushing, kActivated, kIncident };

struct Job {
  int64_t key = 0;
  int64_t processInstanceKey = 0;
  std::string type, customHeaders, bpmnProcessId, elementId, worker;
  int32_t retries = 0;
  JobState state = JobState::kActivatable;
  SteadyTime deadline{};  // kActivated: when the job times out
  SteadyTime retryAt{};   // kActivatable: not before this (retry back-off)
  int64_t deadlineEpochMs = 0;
  uint64_t activation = 0;  // which activation handed it out
  SteadyTime enqueued{}, activated{};
};

// An open job stream; in State::streams while its call runs.
struct PushStream {
  StreamRequest request;
  grpc::ServerContext* context = nullptr;
  std::deque<int64_t> backlog;  // jobs pushed to it and not yet taken for a write, oldest first
  bool writing = false;         // a job of it is in a write
  bool ended = false;           // broken, or the server is stopping
};

int64_t EpochMs(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

grpc::Status Rejected(grpc::StatusCode code, const std::string& message) {
  return grpc::Status(code, message);
}

// The checks an activation shares with a job stream; verb names the call as the messages do.
grpc::Status CheckJobRequest(const char* verb, const std::string& type, const std::string& worker,
                             int64_t timeout) {
  if (type.empty()) {
    return Rejected(grpc::StatusCode::INVALID_ARGUMENT,
                    fmt::format("Expected to {} with type to be present, but it was blank", verb));
  }
  if (worker.empty()) {
    return Rejected(
        grpc::StatusCode::INVALID_ARGUMENT,
        fmt::format("Expected to {} with worker to be present, but it was blank", verb));
  }
  if (timeout < 1) {
    return Rejected(
        grpc::StatusCode::INVALID_ARGUMENT,
        fmt::format("Expected to {} with timeout to be greater than zero, but it was {}", verb,
                    timeout));
  }
  return grpc::Status::OK;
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

// Empty, or the text of a JSON object.
bool IsObjectDocument(const std::string& text) {
  if (text.empty()) return true;
  const auto doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  return doc.is_object();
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

struct DevGateway::State {
  Options options;
  mutable std::mutex mu;
  std::condition_variable cv;                // a job became activatable, or the server is stopping
  std::map<int64_t, Job> jobs;               // by key: oldest first
  std::map<int64_t, std::string> instances;  // process instance key -> its variables document
  int64_t nextKey = 2251799813685249;        // keys look like the engine's (partition 1)
  uint64_t nextActivation = 1;
  std::vector<CompletedJob> completed;
  std::vector<FailedJob> failed;
  std::vector<Incident> incidents;
  int64_t activated = 0;
  int64_t pushed = 0;
  bool stopping = false;
  ActivationRequest lastActivation;
  StreamRequest lastStream;
  std::vector<std::shared_ptr<PushStream>> streams;  // open, in the order they opened
  size_t nextStream = 0;                             // where the round robin goes on
  std::map<std::string, SteadyTime> tokens;          // issued and not revoked, with their expiry
  int64_t tokenRequests = 0;
  int64_t unauthenticated = 0;
  std::mt19937_64 rng{std::random_device{}()};

  // OK without OAuth, or when the call carries a live token this gateway issued.
  grpc::Status Authorize(const grpc::ServerContext* context) {
    if (options.OAuth.ClientId.empty()) return grpc::Status::OK;
    const auto& metadata = context->client_metadata();
    const auto it = metadata.find("authorization");
    const std::string value =
        it == metadata.end() ? "" : std::string(it->second.data(), it->second.size());
    constexpr std::string_view kBearer = "Bearer ";
    std::lock_guard lock(mu);
    if (value.rfind(kBearer, 0) == 0) {
      const auto token = tokens.find(value.substr(kBearer.size()));
      if (token != tokens.end() && std::chrono::steady_clock::now() < token->second) {
        return grpc::Status::OK;
      }
    }
    ++unauthenticated;
    return grpc::Status(grpc::StatusCode::UNAUTHENTICATED,
                        "Expected a valid bearer token in the authorization header");
  }

  // The token endpoint's answer to a client credentials request.
  void IssueToken(const httplib::Request& req, httplib::Response& res) {
    const OAuthOptions& oauth = options.OAuth;
    std::lock_guard lock(mu);
    ++tokenRequests;
    auto refuse = [&](int status, const char* error, const char* description) {
      res.status = status;
      res.set_content(nlohmann::json{{"error", error}, {"error_description", description}}.dump(),
                      "application/json");
    };
    if (req.get_param_value("grant_type") != "client_credentials") {
      return refuse(400, "unsupported_grant_type", "Only client_credentials is supported");
    }
    if (req.get_param_value("client_id") != oauth.ClientId ||
        req.get_param_value("client_secret") != oauth.ClientSecret) {
      return refuse(401, "invalid_client", "Invalid client or client credentials");
    }
    if (!oauth.Audience.empty() && req.get_param_value("audience") != oauth.Audience) {
      return refuse(400, "invalid_request", "Unknown audience");
    }
    const std::string token = fmt::format("{:016x}{:016x}", rng(), rng());
    tokens[token] = std::chrono::steady_clock::now() + oauth.TokenLifetime;
    res.set_content(nlohmann::json{{"access_token", token},
                                   {"token_type", "Bearer"},
                                   {"expires_in", oauth.TokenLifetime.count()}}
                        .dump(),
                    "application/json");
  }

  // Pushes a new job to the next open stream of its type that can take it; false when none can.
  // Caller holds mu.
  bool Push(Job& job) {
    for (size_t i = 0; i < streams.size(); ++i) {
      PushStream& stream = *streams[(nextStream + i) % streams.size()];
      if (stream.ended || stream.request.Type != job.type ||
          stream.backlog.size() + (stream.writing ? 1 : 0) >= kStreamBacklog) {
        continue;
      }
      nextStream = (nextStream + i + 1) % streams.size();
      stream.backlog.push_back(job.key);
      job.state = JobState::kPushing;
      return true;
    }
    return false;
  }

  // A push that was not written makes its job activatable again, if it is still that push's.
  // Caller holds mu.
  void Unpush(int64_t key) {
    auto it = jobs.find(key);
    if (it == jobs.end() || it->second.state != JobState::kPushing) return;
    it->second.state = JobState::kActivatable;
    it->second.retryAt = SteadyTime{};
    cv.notify_all();
  }

  // Ends every open stream. A stream in a write only looks again once the write is done, which
  // waits for its worker to read: that call is cancelled. Caller holds mu.
  void EndStreams() {
    for (auto& stream : streams) {
      stream->ended = true;
      if (stream->writing) stream->context->TryCancel();
    }
    cv.notify_all();
  }

  // Timed-out jobs become activatable again. Caller holds mu.
  void Expire(SteadyTime now) {
    for (auto& [key, job] : jobs) {
      if (job.state == JobState::kActivated && job.deadline <= now) {
        job.state = JobState::kActivatable;
        job.retryAt = now;
      }
    }
  }

  // When the next job times out or leaves its back-off, if ever. Caller holds mu.
  SteadyTime NextChange(SteadyTime now) const {
    SteadyTime next = SteadyTime::max();
    for (const auto& [key, job] : jobs) {
      if (job.state == JobState::kActivated) next = std::min(next, job.deadline);
      if (job.state == JobState::kActivatable && job.retryAt > now)
        next = std::min(next, job.retryAt);
    }
    return next;
  }
};

class GatewayService final : public gw::Gateway::Service {
 public:
  explicit GatewayService(std::shared_ptr<DevGateway::State> state) : state_(std::move(state)) {}
  // Known only once the server listens.
  void set_port(int port) { port_.store(port); }

  grpc::Status Topology(grpc::ServerContext* context, const gw::TopologyRequest*,
                        gw::TopologyResponse* response) override {
    if (auto denied = state_->Authorize(context); !denied.ok()) return denied;
    auto* broker = response->add_brokers();
    broker->set_nodeid(0);
    broker->set_host("127.0.0.1");
    broker->set_port(port_.load());
    broker->set_version("dev");
    auto* partition = broker->add_partitions();
    partition->set_partitionid(1);
    partition->set_role(gw::Partition::LEADER);
    partition->set_health(gw::Partition::HEALTHY);
    response->set_clustersize(1);
    response->set_partitionscount(1);
    response->set_replicationfactor(1);
    response->set_gatewayversion("dev");
    return grpc::Status::OK;
  }

  grpc::Status ActivateJobs(grpc::ServerContext* context, const gw::ActivateJobsRequest* request,
                            grpc::ServerWriter<gw::ActivateJobsResponse>* writer) override {
    if (auto denied = state_->Authorize(context); !denied.ok()) return denied;
    if (auto invalid = CheckJobRequest("activate jobs", request->type(), request->worker(),
                                       request->timeout());
        !invalid.ok()) {
      return invalid;
    }
    if (request->maxjobstoactivate() < 1) {
      return Rejected(grpc::StatusCode::INVALID_ARGUMENT,
                      fmt::format("Expected to activate jobs with maxJobsToActivate to be "
                                  "greater than zero, but it was {}",
                                  request->maxjobstoactivate()));
    }
    {
      std::lock_guard lock(state_->mu);
      state_->lastActivation = {request->worker(),
                                request->timeout(),
                                request->maxjobstoactivate(),
                                request->requesttimeout(),
                                {request->tenantids().begin(), request->tenantids().end()}};
    }
    const bool longPoll = request->requesttimeout() >= 0;
    const auto pollTimeout = request->requesttimeout() == 0
                                 ? state_->options.DefaultRequestTimeout
                                 : std::chrono::milliseconds(request->requesttimeout());
    const SteadyTime pollEnd = std::chrono::steady_clock::now() + pollTimeout;

    std::unique_lock lock(state_->mu);
    while (true) {
      const SteadyTime now = std::chrono::steady_clock::now();
      state_->Expire(now);
      gw::ActivateJobsResponse response;
      const uint64_t activation = state_->nextActivation++;
      std::vector<int64_t> keys;
      for (auto& [key, job] : state_->jobs) {
        if (response.jobs_size() >= request->maxjobstoactivate()) break;
        if (job.type != request->type() || job.state != JobState::kActivatable ||
            job.retryAt > now) {
          continue;
        }
        job.state = JobState::kActivated;
        Assign(job, request->worker(), request->timeout(), activation);
        keys.push_back(key);
        Describe(job, state_->instances[job.processInstanceKey], response.add_jobs());
      }
      if (!keys.empty()) {
        state_->activated += static_cast<int64_t>(keys.size());
        lock.unlock();
        if (!writer->Write(response)) {
          // The worker is gone: the jobs never reached it, so they are free again at once.
          lock.lock();
          state_->activated -= static_cast<int64_t>(keys.size());
          for (int64_t key : keys) {
            auto it = state_->jobs.find(key);
            if (it != state_->jobs.end() && it->second.state == JobState::kActivated &&
                it->second.activation == activation) {
              it->second.state = JobState::kActivatable;
              it->second.retryAt = SteadyTime{};
            }
          }
          state_->cv.notify_all();
        }
        return grpc::Status::OK;
      }
      if (!longPoll || now >= pollEnd || state_->stopping || context->IsCancelled()) {
        return grpc::Status::OK;
      }
      // Cancellation has no wake-up of its own: look again at least every 50 ms.
      const SteadyTime wake =
          std::min({pollEnd, state_->NextChange(now), now + std::chrono::milliseconds(50)});
      state_->cv.wait_until(lock, wake);
    }
  }

  grpc::Status StreamActivatedJobs(grpc::ServerContext* context,
                                   const gw::StreamActivatedJobsRequest* request,
                                   grpc::ServerWriter<gw::ActivatedJob>* writer) override {
    if (!state_->options.JobStreams) {
      return gw::Gateway::Service::StreamActivatedJobs(context, request, writer);
    }
    if (auto denied = state_->Authorize(context); !denied.ok()) return denied;
    if (auto invalid = CheckJobRequest("stream activated jobs", request->type(), request->worker(),
                                       request->timeout());
        !invalid.ok()) {
      return invalid;
    }
    auto stream = std::make_shared<PushStream>();
    stream->request = {request->type(),
                       request->worker(),
                       request->timeout(),
                       {request->tenantids().begin(), request->tenantids().end()}};
    stream->context = context;
    std::unique_lock lock(state_->mu);
    state_->lastStream = stream->request;
    state_->streams.push_back(stream);
    while (!stream->ended && !state_->stopping && !context->IsCancelled()) {
      if (stream->backlog.empty()) {
        // Cancellation has no wake-up of its own: look again at least every 50 ms.
        state_->cv.wait_for(lock, std::chrono::milliseconds(50));
        continue;
      }
      const int64_t key = stream->backlog.front();
      stream->backlog.pop_front();
      auto it = state_->jobs.find(key);
      if (it == state_->jobs.end() || it->second.state != JobState::kPushing) continue;
      // Activated as its write starts, so the deadline the worker reads is the one that counts.
      Assign(it->second, request->worker(), request->timeout(), state_->nextActivation++);
      gw::ActivatedJob out;
      Describe(it->second, state_->instances[it->second.processInstanceKey], &out);
      stream->writing = true;
      lock.unlock();
      // Returns once the worker's connection has taken the job in: with a worker that reads no
      // more, gRPC flow control holds it here.
      const bool written = writer->Write(out);
      lock.lock();
      stream->writing = false;
      if (!written) {
        state_->Unpush(key);
        break;
      }
      ++state_->activated;
      ++state_->pushed;
      // The worker may have completed it already.
      it = state_->jobs.find(key);
      if (it != state_->jobs.end() && it->second.state == JobState::kPushing) {
        it->second.state = JobState::kActivated;
      }
    }
    // What the stream has not written is free again.
    std::erase(state_->streams, stream);
    for (int64_t key : stream->backlog) state_->Unpush(key);
    if (context->IsCancelled()) return grpc::Status::CANCELLED;
    return grpc::Status(grpc::StatusCode::UNAVAILABLE, "the job stream was closed by the gateway");
  }

  grpc::Status CompleteJob(grpc::ServerContext* context, const gw::CompleteJobRequest* request,
                           gw::CompleteJobResponse*) override {
    if (auto denied = state_->Authorize(context); !denied.ok()) return denied;
    if (!IsObjectDocument(request->variables())) {
      return Rejected(grpc::StatusCode::INVALID_ARGUMENT,
                      fmt::format("Property 'variables' is invalid: Expected document to be a "
                                  "root level object, but was '{}'",
                                  request->variables()));
    }
    std::lock_guard lock(state_->mu);
    auto it = state_->jobs.find(request->jobkey());
    if (it == state_->jobs.end()) {
      return Rejected(grpc::StatusCode::NOT_FOUND,
                      fmt::format("Command 'COMPLETE' rejected with code 'NOT_FOUND': Expected to "
                                  "complete job with key '{}', but no such job was found",
                                  request->jobkey()));
    }
    if (it->second.state == JobState::kIncident) {
      return Rejected(grpc::StatusCode::FAILED_PRECONDITION,
                      fmt::format("Command 'COMPLETE' rejected with code 'INVALID_STATE': "
                                  "Expected to complete job with key '{}', but it is in state "
                                  "'FAILED'",
                                  request->jobkey()));
    }
    state_->completed.push_back({it->first, it->second.type, request->variables(),
                                 it->second.enqueued, it->second.activated,
                                 std::chrono::steady_clock::now()});
    MergeVariables(state_->instances[it->second.processInstanceKey], request->variables());
    state_->jobs.erase(it);
    return grpc::Status::OK;
  }

  grpc::Status FailJob(grpc::ServerContext* context, const gw::FailJobRequest* request,
                       gw::FailJobResponse*) override {
    if (auto denied = state_->Authorize(context); !denied.ok()) return denied;
    std::lock_guard lock(state_->mu);
    auto it = state_->jobs.find(request->jobkey());
    if (it == state_->jobs.end()) {
      return Rejected(grpc::StatusCode::NOT_FOUND,
                      fmt::format("Command 'FAIL' rejected with code 'NOT_FOUND': Expected to "
                                  "fail job with key '{}', but no such job was found",
                                  request->jobkey()));
    }
    Job& job = it->second;
    if (job.state == JobState::kIncident) {
      return Rejected(grpc::StatusCode::FAILED_PRECONDITION,
                      fmt::format("Command 'FAIL' rejected with code 'INVALID_STATE': Expected to "
                                  "fail job with key '{}', but it is in state 'FAILED'",
                                  request->jobkey()));
    }
    state_->failed.push_back(
        {job.key, request->retries(), request->errormessage(), request->retrybackoff()});
    job.retries = request->retries();
    if (job.retries > 0) {
      job.state = JobState::kActivatable;
      job.retryAt = std::chrono::steady_clock::now() +
                    std::chrono::milliseconds(std::max<int64_t>(request->retrybackoff(), 0));
      state_->cv.notify_all();
    } else {
      job.state = JobState::kIncident;
      state_->incidents.push_back({job.key, request->errormessage()});
    }
    return grpc::Status::OK;
  }

 private:
  std::shared_ptr<DevGateway::State> state_;
  std::atomic<int> port_{0};
};

struct DevGateway::Server {
  std::unique_ptr<GatewayService> service;
  std::unique_ptr<grpc::Server> server;
  int port = 0;
  // OAuth mode: the token endpoint and the thread that serves it.
  std::unique_ptr<httplib::Server> tokens;
  std::thread tokensThread;
  int tokensPort = 0;
};

DevGateway::DevGateway(Options options) : state_(std::make_shared<State>()) {
  state_->options = std::move(options);
}

DevGateway::~DevGateway() { Stop(); }

Result<int> DevGateway::Start(int port) {
  std::lock_guard server_lock(server_mu_);
  if (server_) return errors::Errorf("dev gateway already listening on port {}", server_->port);
  auto server = std::make_unique<Server>();
  grpc::ServerBuilder builder;
  int selected = 0;
  // gRPC shares ports between servers by default; a port in use must fail instead.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  std::shared_ptr<grpc::ServerCredentials> credentials = grpc::InsecureServerCredentials();
  const TlsOptions& tls = state_->options.Tls;
  if (!tls.CertificateChain.empty()) {
    grpc::SslServerCredentialsOptions ssl(
        tls.ClientCa.empty() ? GRPC_SSL_DONT_REQUEST_CLIENT_CERTIFICATE
                             : GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
    ssl.pem_root_certs = tls.ClientCa;
    ssl.pem_key_cert_pairs.push_back({tls.PrivateKey, tls.CertificateChain});
    credentials = grpc::SslServerCredentials(ssl);
  }
  builder.AddListeningPort(fmt::format("127.0.0.1:{}", port), credentials, &selected);
  server->service = std::make_unique<GatewayService>(state_);
  builder.RegisterService(server->service.get());
  {
    std::lock_guard lock(state_->mu);
    state_->stopping = false;
  }
  server->server = builder.BuildAndStart();
  if (!server->server || selected == 0) {
    return errors::Errorf("dev gateway cannot listen on 127.0.0.1:{}", port);
  }
  server->port = selected;
  server->service->set_port(selected);
  if (!state_->options.OAuth.ClientId.empty()) {
    server->tokens = std::make_unique<httplib::Server>();
    server->tokens->Post("/oauth/token",
                         [state = state_](const httplib::Request& req, httplib::Response& res) {
                           state->IssueToken(req, res);
                         });
    const int wanted = state_->options.OAuth.TokenPort;
    server->tokensPort = wanted == 0 ? server->tokens->bind_to_any_port("127.0.0.1")
                         : server->tokens->bind_to_port("127.0.0.1", wanted) ? wanted
                                                                             : -1;
    if (server->tokensPort <= 0) {
      server->server->Shutdown();
      server->server->Wait();
      return errors::Errorf("dev gateway cannot listen for tokens on 127.0.0.1");
    }
    server->tokensThread =
        std::thread([tokens = server->tokens.get()] { tokens->listen_after_bind(); });
    // A stop() that comes before the loop runs is lost and the thread would never end; the
    // socket is already listening, so this takes no more than a thread start.
    for (int i = 0; i < 5000 && !server->tokens->is_running(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  server_ = std::move(server);
  return selected;
}

void DevGateway::Stop() {
  std::lock_guard server_lock(server_mu_);
  if (!server_) return;
  {
    std::lock_guard lock(state_->mu);
    state_->stopping = true;
    state_->EndStreams();
  }
  server_->server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
  server_->server->Wait();
  if (server_->tokens) {
    server_->tokens->stop();
    server_->tokensThread.join();
  }
  server_.reset();
}

int DevGateway::port() const {
  std::lock_guard server_lock(server_mu_);
  return server_ ? server_->port : 0;
}

int64_t DevGateway::EnqueueJob(const std::string& type, const std::string& customHeaders,
                               const std::string& variables, int32_t retries,
                               const std::string& bpmnProcessId, const std::string& elementId) {
  std::lock_guard lock(state_->mu);
  Job job;
  job.key = state_->nextKey;
  state_->nextKey += 8;  // room for the instance, element and definition keys below a job's
  job.processInstanceKey = ProcessInstanceOf(job.key);
  job.type = type;
  job.customHeaders = customHeaders.empty() ? "{}" : customHeaders;
  state_->instances[job.processInstanceKey] = variables.empty() ? "{}" : variables;
  job.retries = retries;
  job.bpmnProcessId = bpmnProcessId;
  job.elementId = elementId;
  job.enqueued = std::chrono::steady_clock::now();
  const int64_t key = job.key;
  state_->Push(state_->jobs.emplace(key, std::move(job)).first->second);
  state_->cv.notify_all();
  return key;
}

Error DevGateway::SetVariables(int64_t processInstanceKey, const std::string& variables) {
  const auto members = nlohmann::json::parse(variables, nullptr, /*allow_exceptions=*/false);
  if (!members.is_object()) {
    return errors::Errorf("variables must be a JSON object, not '{}'", variables);
  }
  std::lock_guard lock(state_->mu);
  auto it = state_->instances.find(processInstanceKey);
  if (it == state_->instances.end()) {
    return errors::Errorf("no process instance with key '{}'", processInstanceKey);
  }
  MergeVariables(it->second, variables);
  return {};
}

std::string DevGateway::Variables(int64_t processInstanceKey) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->instances.find(processInstanceKey);
  return it == state_->instances.end() ? std::string() : it->second;
}

std::string DevGateway::TokenUrl() const {
  std::lock_guard server_lock(server_mu_);
  if (!server_ || !server_->tokens) return "";
  return fmt::format("http://127.0.0.1:{}/oauth/token", server_->tokensPort);
}

void DevGateway::RevokeTokens() {
  std::lock_guard lock(state_->mu);
  state_->tokens.clear();
}

int64_t DevGateway::TokenRequests() const {
  std::lock_guard lock(state_->mu);
  return state_->tokenRequests;
}

int64_t DevGateway::Unauthenticated() const {
  std::lock_guard lock(state_->mu);
  return state_->unauthenticated;
}

ActivationRequest DevGateway::LastActivation() const {
  std::lock_guard lock(state_->mu);
  return state_->lastActivation;
}

StreamRequest DevGateway::LastStream() const {
  std::lock_guard lock(state_->mu);
  return state_->lastStream;
}

int64_t DevGateway::OpenStreams() const {
  std::lock_guard lock(state_->mu);
  return static_cast<int64_t>(std::count_if(state_->streams.begin(), state_->streams.end(),
                                            [](const auto& stream) { return !stream->ended; }));
}

void DevGateway::BreakStreams() {
  std::lock_guard lock(state_->mu);
  state_->EndStreams();
}

std::vector<CompletedJob> DevGateway::Completed() const {
  std::lock_guard lock(state_->mu);
  return state_->completed;
}

std::vector<FailedJob> DevGateway::Failed() const {
  std::lock_guard lock(state_->mu);
  return state_->failed;
}

std::vector<Incident> DevGateway::Incidents() const {
  std::lock_guard lock(state_->mu);
  return state_->incidents;
}

int64_t DevGateway::ActivatedCount() const {
  std::lock_guard lock(state_->mu);
  return state_->activated;
}

int64_t DevGateway::PushedCount() const {
  std::lock_guard lock(state_->mu);
  return state_->pushed;
}

int64_t DevGateway::InHandCount() const {
  std::lock_guard lock(state_->mu);
  const SteadyTime now = std::chrono::steady_clock::now();
  return static_cast<int64_t>(
      std::count_if(state_->jobs.begin(), state_->jobs.end(), [now](auto& kv) {
        return kv.second.state == JobState::kActivated && kv.second.deadline > now;
      }));
}

int64_t DevGateway::OpenCount() const {
  std::lock_guard lock(state_->mu);
  return static_cast<int64_t>(std::count_if(state_->jobs.begin(), state_->jobs.end(), [](auto& kv) {
    return kv.second.state != JobState::kIncident;
  }));
}

}  // namespace ostrel::devgateway
