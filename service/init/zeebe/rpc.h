// Internals shared by the client and the job worker: the client's connection state and the
// text of gRPC failures. Not part of the public interface.
#pragma once

#include <absl/base/thread_annotations.h>
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <string>

#include "service/errors/errors.h"
#include "service/init/zeebe/oauth.h"
#include "service/init/zeebe/zeebe.h"
#include "service/metrics/metrics.h"
#include "service/util/sync/mutex.h"
#include "zeebe.grpc.pb.h"

namespace ostrel::init::zeebe {

// "rpc error: code = <Name> desc = <message>", the form the platform's other services log.
std::string StatusText(const grpc::Status& status);

// The host part of host:port, without the brackets of an IPv6 address.
std::string HostOf(const std::string& address);

// The status and the error a call gets once the client is closed.
grpc::Status ClosedStatus();
Error ClosedError();

// The connection to the gateway. Calls register their context so Close can cancel them.
struct Client::Impl {
  ClientOptions options;
  // Polls and commands, with gRPC's usual receive window.
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<gateway_protocol::Gateway::Stub> stub;
  // With Worker.StreamEnabled the job stream has a connection of its own, whose receive window
  // (StreamWindow) is by default too small for a job: the gateway can then send a streamed job
  // only while the worker reads (job_stream.h), and polls and answers do not wait for window
  // updates. Both connections reconnect with the same back-off, and the commands' connection
  // tries again at once when the stream's is back (StreamConnected); a command (complete, fail)
  // sent while the stream's connection is ready and its own is not waits for it (within the
  // command deadline), so a job streamed after an outage is not refused because the command
  // connection is still reconnecting. Without a stream a command fails at once on a connection
  // that is down.
  std::shared_ptr<grpc::Channel> stream_channel;                 // null without StreamEnabled
  std::unique_ptr<gateway_protocol::Gateway::Stub> stream_stub;  // on stream_channel
  // The stub job streams use: stream_stub, or stub for a client made without StreamEnabled.
  gateway_protocol::Gateway::Stub& StreamStub() const { return stream_stub ? *stream_stub : *stub; }
  std::unique_ptr<TokenSource> tokens;  // null without OAuth
  std::string basic_authorization;      // "Basic <base64(user:password)>"; empty without Basic

  // Puts the authorization on call: the Basic credentials, or the bearer token, which is handed
  // back in token ("" without OAuth). UNAUTHENTICATED with the token source's error when no token
  // can be had.
  grpc::Status Authorize(grpc::ClientContext& call, std::string& token);
  // Whether a call that ended with status while sending token is worth one more try: the
  // gateway refused the token, which is then dropped so the next Authorize fetches a new one.
  bool Reauthorize(const grpc::Status& status, const std::string& token);

  // Whether a command waits for its connection: the stream's is ready and the commands' is not.
  bool CommandsWait() const;
  // The job stream's connection carried a call: the gateway is there, so the commands' connection
  // stops waiting out its reconnection back-off.
  void StreamConnected();

  // Registers a call; false once the client is closed.
  bool Begin(grpc::ClientContext* call) ABSL_LOCKS_EXCLUDED(mu_);
  void End(grpc::ClientContext* call) ABSL_LOCKS_EXCLUDED(mu_);
  Error Close() ABSL_LOCKS_EXCLUDED(mu_);

  Error CompleteJob(int64_t key, const std::string& variables_json);
  Error FailJob(int64_t key, int32_t retries, const std::string& message);
  // CompleteJob without waiting: sent from the calling thread on queue, whose thread hands the
  // answer's event to the call's QueueEvent (queue_event.h), where done(status, token) runs. token
  // is the bearer the call carried ("" without OAuth), for Reauthorize; no second try is made here.
  // When the command cannot be sent (no token, the client closed) done runs before this returns.
  using CompletionDone = std::function<void(const grpc::Status&, const std::string& token)>;
  void CompleteJobAsync(int64_t key, const std::string& variables_json,
                        grpc::CompletionQueue& queue, CompletionDone done);

 private:
  struct PendingCompletion;
  // Sends a unary command with the command deadline; a refused token gets one retry.
  Error Command(metrics::GatewayMethod method,
                const std::function<grpc::Status(grpc::ClientContext&)>& send);

  util::sync::Mutex mu_;
  bool closed_ ABSL_GUARDED_BY(mu_) = false;
  std::set<grpc::ClientContext*> calls_ ABSL_GUARDED_BY(mu_);
};

// The next poll delay after a failed poll: exponential with jitter, within [Min, Max].
std::chrono::milliseconds NextBackoff(const Backoff& backoff, std::chrono::milliseconds current,
                                      std::mt19937& rng);

// The job as a handler gets it, received now.
ActivatedJob FromProto(const gateway_protocol::ActivatedJob& job);

// A worker of impl; defined in job_worker.cc.
std::unique_ptr<JobWorker> StartJobWorker(std::shared_ptr<Client::Impl> impl, std::string type,
                                          JobHandler handler, JobWorkerOptions options);

}  // namespace ostrel::init::zeebe
