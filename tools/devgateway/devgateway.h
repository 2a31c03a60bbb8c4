// The development gateway: an in-memory stand-in for a Zeebe gateway and its broker, speaking the
// real gateway protocol over gRPC on 127.0.0.1. It serves Topology, ActivateJobs (long polling,
// job time-out and re-delivery), StreamActivatedJobs (job push), CompleteJob and FailJob (retries,
// retry back-off, an incident when no retries are left); every other call answers UNIMPLEMENTED.
// Jobs are put in by EnqueueJob and what happened to them is read back through the read-outs.
//
// Job streams: a StreamActivatedJobs call registers a stream for its type. A job enqueued while
// such a stream is open is pushed to one of them at once (round robin), and activated as the
// stream starts writing it; jobs that were already waiting, or that come back after a time-out or
// a failure, are left for polling, as in Zeebe. A stream holds at most kStreamBacklog pushed jobs
// not yet written; like a gateway whose send buffer is full, it then takes no more, and later
// jobs wait for polling. A job counts as handed out once the worker's connection took it in
// (the write finished): a worker that stops reading holds the writes back through gRPC flow
// control. A push that cannot be written (the stream ended) makes the job activatable again; a
// pushed job never completed times out and is handed out again like a polled one.
//
// Each job runs in a process instance of its own that holds the process variables: a job is
// handed out with the variables as they are at its activation, and completing it merges the
// completion's variables into them (top-level members replaced or added, the rest kept), as the
// engine does. SetVariables stands for any other writer of the instance, a parallel branch say.
//
// Optional OAuth, Basic and TLS modes (Options) let a secured setup be tried locally.
//
// Test infrastructure: faithful where a job worker can observe it, nothing more. There are no
// process models, partitions or persistence. All member functions are thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "service/errors/result.h"
#include "service/util/sync/mutex.h"

namespace ostrel::devgateway {

struct CompletedJob {
  int64_t Key = 0;
  std::string Type;
  std::string Variables;  // as the worker sent them
  // When the job was enqueued, activated for the last time (a poll took it, or a stream started
  // writing it) and completed; steady clock, comparable across processes of one machine.
  std::chrono::steady_clock::time_point Enqueued{}, Activated{}, Completed{};
};

// The process instance a job runs in.
inline int64_t ProcessInstanceOf(int64_t jobKey) { return jobKey - 1; }

struct FailedJob {
  int64_t Key = 0;
  int32_t Retries = 0;
  std::string ErrorMessage;
  int64_t RetryBackOff = 0;  // milliseconds
};

struct Incident {
  int64_t JobKey = 0;
  std::string ErrorMessage;
};

// What the last ActivateJobs call asked for.
struct ActivationRequest {
  std::string Worker;
  int64_t Timeout = 0;  // milliseconds
  int32_t MaxJobsToActivate = 0;
  int64_t RequestTimeout = 0;  // milliseconds
  std::vector<std::string> TenantIds;
};

// What the last StreamActivatedJobs call asked for.
struct StreamRequest {
  std::string Type;
  std::string Worker;
  int64_t Timeout = 0;                 // milliseconds
  std::vector<std::string> TenantIds;  // recorded; jobs here have no tenant to match them with
};

// Jobs pushed to a stream and not yet written to it (the one in a write included), beyond which
// the stream takes no more.
inline constexpr size_t kStreamBacklog = 32;

// OAuth mode: a token endpoint (client credentials grant) on its own loopback HTTP port, and every
// gateway call must carry "authorization: Bearer <token>" with a token it issued and that has not
// expired or been revoked; other calls answer UNAUTHENTICATED.
struct OAuthOptions {
  std::string ClientId{};  // empty: OAuth mode off
  std::string ClientSecret{};
  std::string Audience{};  // empty: any audience is accepted
  std::chrono::seconds TokenLifetime = std::chrono::minutes(5);
  int TokenPort = 0;  // the token endpoint's port; 0 picks a free one
};

// Basic mode: every gateway call must carry "authorization: Basic <base64(user:password)>" with
// this user and password; other calls answer UNAUTHENTICATED.
struct BasicAuthOptions {
  std::string Username{};  // empty: Basic mode off
  std::string Password{};
};

// TLS mode: the gateway speaks TLS with this certificate; with ClientCa set it also demands a
// client certificate signed by that CA (mutual TLS). PEM texts.
struct TlsOptions {
  std::string CertificateChain{};  // empty: plaintext
  std::string PrivateKey{};
  std::string ClientCa{};
};

struct Options {
  // Long-poll time-out when a request asks for the default (requestTimeout 0).
  std::chrono::milliseconds DefaultRequestTimeout = std::chrono::seconds(10);
  // false: StreamActivatedJobs answers UNIMPLEMENTED, as gateways before Zeebe 8.3 do.
  bool JobStreams = true;
  OAuthOptions OAuth{};
  BasicAuthOptions Basic{};
  TlsOptions Tls{};
  // The version Topology reports for the gateway and its broker: that of the protocol spoken.
  std::string Version = "8.8.0";
};

class DevGateway {
 public:
  explicit DevGateway(Options options = {});
  ~DevGateway();  // stops the server
  DevGateway(const DevGateway&) = delete;
  DevGateway& operator=(const DevGateway&) = delete;

  // Listens on 127.0.0.1:port (0 picks a free port). Returns the port.
  Result<int> Start(int port = 0) ABSL_LOCKS_EXCLUDED(server_mu_);
  // Ends open calls (long polls answer at once, job streams end as BreakStreams ends them) and
  // stops the server. Jobs are kept, so a gateway started again on the same port goes on where it
  // stopped.
  void Stop() ABSL_LOCKS_EXCLUDED(server_mu_);
  int port() const ABSL_LOCKS_EXCLUDED(server_mu_);

  // Adds an activatable job; returns its key. customHeaders and variables are JSON object texts.
  int64_t EnqueueJob(const std::string& type, const std::string& customHeaders,
                     const std::string& variables, int32_t retries = 3,
                     const std::string& bpmnProcessId = "process",
                     const std::string& elementId = "task");

  // Merges the members of a JSON object text into the process instance's variables.
  Error SetVariables(int64_t processInstanceKey, const std::string& variables);
  // The process instance's variables as a JSON object text; empty for an unknown instance.
  std::string Variables(int64_t processInstanceKey) const;

  // OAuth mode: the token endpoint ("http://127.0.0.1:<port>/oauth/token"; empty while not
  // listening or without OAuth), and the revocation of every token issued so far.
  std::string TokenUrl() const ABSL_LOCKS_EXCLUDED(server_mu_);
  void RevokeTokens();
  int64_t TokenRequests() const;    // answered or refused
  int64_t Unauthenticated() const;  // gateway calls refused for their token or Basic credentials

  ActivationRequest LastActivation() const;
  StreamRequest LastStream() const;
  int64_t OpenStreams() const;
  // Ends every open job stream, as a gateway restart does: with UNAVAILABLE, or cancelled when a
  // write to it is waiting for its worker. Jobs pushed to a stream and not yet written become
  // activatable again. The server goes on listening.
  void BreakStreams();

  std::vector<CompletedJob> Completed() const;
  std::vector<FailedJob> Failed() const;  // every FailJob accepted, in order
  std::vector<Incident> Incidents() const;
  int64_t ActivatedCount() const;  // jobs handed out (re-deliveries included, lost sends not)
  int64_t PushedCount() const;     // of which through job streams
  // Jobs workers hold now: handed out and not yet completed, failed or timed out.
  int64_t InHandCount() const;
  // Jobs not completed and not in an incident (activatable, activated or waiting to retry).
  int64_t OpenCount() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
  mutable util::sync::Mutex server_mu_;
  struct Server;
  std::unique_ptr<Server> server_ ABSL_GUARDED_BY(server_mu_);
};

}  // namespace ostrel::devgateway
