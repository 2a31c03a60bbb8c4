/*
 * Ties the parts of the gateway together and controls when its server runs. The jobs, tokens and
 * credential check live in a State that lasts as long as the DevGateway, while a Server exists
 * only between a successful Start and the next Stop. Calls from workers reach that state through
 * the GatewayService, and the enqueueing and read-out methods here go to the same state directly,
 * so they work while nothing is listening too. Start, Stop and the port queries share server_mu_;
 * the other methods don't take it.
 */
#include "tools/devgateway/devgateway.h"

#include <fmt/format.h>
#include <grpcpp/grpcpp.h>

#include <utility>

#include "tools/devgateway/basic_auth.h"
#include "tools/devgateway/gateway_service.h"
#include "tools/devgateway/job_store.h"
#include "tools/devgateway/token_endpoint.h"

namespace ostrel::devgateway {

// What outlives a server: the options, the jobs, the tokens issued and the Basic check.
struct DevGateway::State {
  explicit State(Options opts)
      : options(std::move(opts)),
        jobs(options.DefaultRequestTimeout),
        tokens(options.OAuth),
        basic(options.Basic) {}

  // Must stay the first member: the others are initialized from it, and by then the constructor's
  // argument has been moved from.
  const Options options;
  JobStore jobs;
  TokenIssuer tokens;
  BasicAuthCheck basic;
};

// The order of members matters on destruction, which runs backwards: the token endpoint goes
// first, then the gRPC server, and last the service that is registered with it.
struct DevGateway::Server {
  std::unique_ptr<GatewayService> service;
  std::unique_ptr<grpc::Server> server;
  int port = 0;
  // OAuth mode: the token endpoint.
  std::unique_ptr<TokenEndpoint> tokens;
  int tokensPort = 0;
};

DevGateway::DevGateway(Options options) : state_(std::make_unique<State>(std::move(options))) {}

DevGateway::~DevGateway() { Stop(); }

Result<int> DevGateway::Start(int port) {
  util::sync::MutexLock server_lock(server_mu_);
  if (server_) return errors::Errorf("dev gateway already listening on port {}", server_->port);
  auto server = std::make_unique<Server>();
  grpc::ServerBuilder builder;
  // Stays 0 when the port can't be bound, which is checked after the start along with a null
  // server.
  int selected = 0;
  // gRPC shares ports between servers by default; a port in use must fail instead.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  std::shared_ptr<grpc::ServerCredentials> credentials = grpc::InsecureServerCredentials();
  const TlsOptions& tls = state_->options.Tls;
  if (!tls.CertificateChain.empty()) {
    // Without a client CA no certificate is asked for; with one, a client that presents none, or
    // one that doesn't verify against it, can't connect.
    grpc::SslServerCredentialsOptions ssl(
        tls.ClientCa.empty() ? GRPC_SSL_DONT_REQUEST_CLIENT_CERTIFICATE
                             : GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
    ssl.pem_root_certs = tls.ClientCa;
    ssl.pem_key_cert_pairs.push_back({tls.PrivateKey, tls.CertificateChain});
    credentials = grpc::SslServerCredentials(ssl);
  }
  builder.AddListeningPort(fmt::format("127.0.0.1:{}", port), credentials, &selected);
  server->service = std::make_unique<GatewayService>(state_->options, state_->jobs, state_->tokens,
                                                     state_->basic);
  builder.RegisterService(server->service.get());
  // Done before the server starts, so that no call can arrive ahead of it; on a restart it follows
  // the EndCalls of the previous Stop.
  state_->jobs.AcceptCalls();
  server->server = builder.BuildAndStart();
  if (!server->server || selected == 0) {
    return errors::Errorf("dev gateway cannot listen on 127.0.0.1:{}", port);
  }
  server->port = selected;
  // With port 0 the real port is known only after binding, so the service is told afterwards.
  server->service->set_port(selected);
  if (!state_->options.OAuth.ClientId.empty()) {
    server->tokens = std::make_unique<TokenEndpoint>(state_->tokens);
    auto tokensPort = server->tokens->Start(state_->options.OAuth.TokenPort);
    if (!tokensPort.ok()) {
      // The gRPC server is already running here, so it is shut down and waited for before the
      // local Server is destroyed. As server_ is still unset, a failed Start leaves the gateway
      // stopped and it can be tried again.
      server->server->Shutdown();
      server->server->Wait();
      return std::move(tokensPort).error();
    }
    server->tokensPort = *tokensPort;
  }
  server_ = std::move(server);
  return selected;
}

// Does nothing when no server runs, so it may be called repeatedly and by the destructor.
void DevGateway::Stop() {
  util::sync::MutexLock server_lock(server_mu_);
  if (!server_) return;
  // Comes before the shutdown so that waiting calls are told to end by themselves; those still
  // open one second into the shutdown are cancelled by gRPC.
  state_->jobs.EndCalls();
  server_->server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
  // Wait returns once the handlers are done, and only then may the service they run in be
  // destroyed.
  server_->server->Wait();
  // The token endpoint stops with the rest.
  server_.reset();
}

int DevGateway::port() const {
  util::sync::MutexLock server_lock(server_mu_);
  // 0 means that nothing is listening. The call waits while a Start or Stop is under way, since
  // both hold the mutex throughout.
  return server_ ? server_->port : 0;
}

int64_t DevGateway::EnqueueJob(const std::string& type, const std::string& customHeaders,
                               const std::string& variables, int32_t retries,
                               const std::string& bpmnProcessId, const std::string& elementId) {
  return state_->jobs.Enqueue(type, customHeaders, variables, retries, bpmnProcessId, elementId);
}

Error DevGateway::SetVariables(int64_t processInstanceKey, const std::string& variables) {
  return state_->jobs.SetVariables(processInstanceKey, variables);
}

std::string DevGateway::Variables(int64_t processInstanceKey) const {
  return state_->jobs.Variables(processInstanceKey);
}

std::string DevGateway::TokenUrl() const {
  util::sync::MutexLock server_lock(server_mu_);
  if (!server_ || !server_->tokens) return "";
  return fmt::format("http://127.0.0.1:{}/oauth/token", server_->tokensPort);
}

void DevGateway::RevokeTokens() { state_->tokens.RevokeTokens(); }

int64_t DevGateway::TokenRequests() const { return state_->tokens.TokenRequests(); }

// Adds two counters that are read one after the other. Both belong to State, so the sum carries on
// across a Stop and a new Start.
int64_t DevGateway::Unauthenticated() const {
  return state_->tokens.Unauthenticated() + state_->basic.Refused();
}

ActivationRequest DevGateway::LastActivation() const { return state_->jobs.LastActivation(); }

StreamRequest DevGateway::LastStream() const { return state_->jobs.LastStream(); }

int64_t DevGateway::OpenStreams() const { return state_->jobs.OpenStreams(); }

void DevGateway::BreakStreams() { state_->jobs.BreakStreams(); }

std::vector<CompletedJob> DevGateway::Completed() const { return state_->jobs.Completed(); }

std::vector<FailedJob> DevGateway::Failed() const { return state_->jobs.Failed(); }

std::vector<Incident> DevGateway::Incidents() const { return state_->jobs.Incidents(); }

int64_t DevGateway::ActivatedCount() const { return state_->jobs.ActivatedCount(); }

int64_t DevGateway::PushedCount() const { return state_->jobs.PushedCount(); }

int64_t DevGateway::InHandCount() const { return state_->jobs.InHandCount(); }

int64_t DevGateway::OpenCount() const { return state_->jobs.OpenCount(); }

}  // namespace ostrel::devgateway
