// The workflow engine client: a gRPC client of the Zeebe gateway, its job worker and the
// complete/fail commands.
//
// Client is safe to use from any thread; its commands may run side by side. A JobWorker polls
// the gateway on a thread of its own and runs the handler on a fixed pool of handler threads
// (at most JobWorkerOptions::Concurrency calls at once); with StreamEnabled the same thread reads
// the job stream. A job is in the worker's hands from its arrival until its handler has
// returned and the completion it sent, if any, has been answered. Close() of a worker only asks
// it to stop; AwaitClose() joins its threads. A poll under way at Close is given a moment (250 ms
// from its start) to bring in the jobs the gateway has already handed out, and every job the
// worker has received is handed to the handler (and its completion answered) before AwaitClose()
// returns, so a stop under load leaves no job to time out at the engine. (The Go client cancels
// the poll and drops queued jobs.)
//
// Closing the client makes later commands fail; a worker made from it keeps running until it is
// closed itself (its polls then fail and back off).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "service/errors/result.h"
#include "service/util/context/context.h"

namespace ostrel::config {
struct Zeebe;
}  // namespace ostrel::config

namespace ostrel::init::zeebe {

// One job as the gateway handed it out. CustomHeaders and Variables are JSON texts.
struct ActivatedJob {
  int64_t Key = 0;
  std::string Type;
  std::string BpmnProcessId;
  std::string ElementId;
  std::string CustomHeaders;
  std::string Variables;
  std::string Worker;
  int32_t Retries = 0;
  int64_t Deadline = 0;  // Unix epoch, milliseconds
  int64_t ProcessInstanceKey = 0;
  std::chrono::steady_clock::time_point Activated{};  // when the worker received it
};

// The commands a job handler may send about its job. Implementations are thread-safe.
class JobClient {
 public:
  virtual ~JobClient();
  // variables_json must be the text of a JSON object (or empty for none).
  virtual Error CompleteJob(const Context& ctx, int64_t key, const std::string& variables_json) = 0;
  virtual Error FailJob(const Context& ctx, int64_t key, int32_t retries,
                        const std::string& message) = 0;

  // CompleteJob, with its outcome handed to done instead of returned. A worker's job client sends
  // the command and returns at once, so a handler thread never waits for the gateway; the job
  // stays in the worker's hands until done has returned. done(error) may block (it runs on one of
  // the worker's handler threads); done of a success runs on whichever thread saw the answer and
  // must return at once. This default sends CompleteJob and calls done before it returns.
  virtual void CompleteJobThen(const Context& ctx, int64_t key, std::string variables_json,
                               std::function<void(Error)> done);
};

// The longest failure reason sent: a reason can quote a whole template, and one past the
// gateway's message limit would be refused, leaving the job activated with its failure lost.
inline constexpr size_t kMaxErrorMessage = size_t{64} << 10;
// message as it is ("%" included) when it fits kMaxErrorMessage; otherwise its beginning, cut at
// a character boundary, and "... (<n> bytes in all)".
std::string BoundedErrorMessage(const std::string& message);

// Fails job with its retries minus one and BoundedErrorMessage(message). A send error comes back
// as "fail job <key>: <error>".
Error FailJob(const Context& ctx, JobClient& client, const ActivatedJob& job,
              const std::string& message);

using JobHandler = std::function<void(JobClient&, const ActivatedJob&)>;

// Exponential back-off with jitter between failed polls: the first delay is Min, each next one
// Factor times the last, never more than Max, each varied by +/- Jitter of itself.
struct Backoff {
  std::chrono::milliseconds Min{50};
  std::chrono::milliseconds Max{5000};
  double Factor = 1.6;
  double Jitter = 0.1;
};

// Settings of a job worker; the defaults are the service's.
struct JobWorkerOptions {
  std::string Name = "default";
  std::chrono::milliseconds Timeout = std::chrono::minutes(5);  // job time-out at the engine
  int32_t MaxJobsActive = 32;
  int Concurrency = 4;  // handler threads
  std::chrono::milliseconds PollInterval{100};
  double PollThreshold = 0.3;                                           // of MaxJobsActive
  std::chrono::milliseconds RequestTimeout = std::chrono::seconds(10);  // long-poll time-out
  Backoff PollBackoff;                   // also between attempts to open the job stream
  std::vector<std::string> TenantIds{};  // empty: none sent
  // Also opens a job stream (StreamActivatedJobs, Zeebe 8.3 and later), over which the gateway
  // pushes jobs as they are created; polling goes on, slower, for the jobs the stream does not
  // bring. Streamed and polled jobs share the MaxJobsActive bound, of which each stream keeps one
  // slot for its next job: with MaxJobsActive below 2 the worker only polls. Set in
  // ClientOptions::Worker, it also gives the stream a connection of its own with the receive
  // window of ClientOptions::StreamWindow (by default one that keeps unread jobs at the gateway);
  // a worker of a client made without it streams over the commands' connection and gRPC's usual
  // window, into which the gateway may write jobs before the worker reads them.
  bool StreamEnabled = false;
  // With StreamEnabled, the job streams opened at once. Each reads one job at a time into a slot
  // of its own, so that several jobs can be on their way to the worker without any waiting beyond
  // MaxJobsActive; MaxJobsActive - 1 at most, so that polls keep a slot.
  int StreamCount = 1;
};

class JobWorker {
 public:
  virtual ~JobWorker();  // closes and awaits
  // Stops polling; returns at once.
  virtual void Close() = 0;
  // Returns once polling has ended and every received job has been handled. Call Close first,
  // and never from a handler.
  virtual void AwaitClose() = 0;
};

// OAuth 2 client credentials; no token is asked for while ClientId is empty.
struct OAuthOptions {
  std::string Url{};  // the authorization server's token endpoint, http or https
  std::string ClientId{};
  std::string ClientSecret{};
  std::string Audience{};
  std::string Scope{};  // sent only when set
  // PEM roots for an https Url; empty: the system's.
  std::string RootCertificates{};
  std::chrono::milliseconds RequestTimeout = std::chrono::seconds(10);
  Backoff RefusalBackoff{};  // between failed token requests
};

// Basic authentication; nothing is sent while Username is empty.
struct BasicAuthOptions {
  std::string Username{};
  std::string Password{};
};

// How to reach the gateway.
struct ClientOptions {
  std::string GatewayAddress;           // host:port; empty means 127.0.0.1:26500
  bool UsePlaintextConnection = false;  // otherwise TLS with the system's root certificates
  // TLS files (PEM): a private CA added to the system's roots, and a client certificate with its
  // key for mutual TLS. A file that cannot be read fails NewClient, naming the file.
  std::string CaCertificatePath{};
  std::string ClientCertificatePath{};
  std::string ClientKeyPath{};
  std::string OverrideAuthority{};  // the name the gateway's certificate is checked against
  std::chrono::milliseconds KeepAlive = std::chrono::seconds(45);
  // At most one of OAuth and Basic: the gateway takes one authorization header.
  OAuthOptions OAuth{};
  BasicAuthOptions Basic{};
  // Deadline of a complete or fail command (a context carries none).
  std::chrono::milliseconds CommandTimeout = std::chrono::seconds(20);
  // The retry back-off every FailJob carries; zero sends none.
  std::chrono::milliseconds RetryBackoff{0};
  // With Worker.StreamEnabled, the receive window of the job stream's connection in bytes: how
  // much of the streamed jobs it takes in before the worker reads them. Below the smallest job
  // (the default), the gateway sends a job only once the worker has a free slot and reads, which
  // keeps every job not in hand at the gateway, at a window update and one round trip per job.
  // Larger, up to that many bytes of jobs may wait in the connection beyond MaxJobsActive, and
  // jobs follow each other without waiting for the worker. 0: gRPC's own window (64 KiB, grown by
  // its estimate of the link's capacity), as the official clients stream.
  int32_t StreamWindow = 8;
  // The settings of a worker made without options of its own.
  JobWorkerOptions Worker{};
};

class Client final : public JobClient {
 public:
  struct Impl;
  explicit Client(std::shared_ptr<Impl> impl);
  ~Client() override;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The worker settings of the client's options.
  const JobWorkerOptions& WorkerSettings() const;
  // A worker for jobType, polling at once with the client's worker settings.
  std::unique_ptr<JobWorker> NewJobWorker(std::string jobType, JobHandler handler);
  std::unique_ptr<JobWorker> NewJobWorker(std::string jobType, JobHandler handler,
                                          JobWorkerOptions options);

  Error CompleteJob(const Context& ctx, int64_t key, const std::string& variables_json) override;
  Error FailJob(const Context& ctx, int64_t key, int32_t retries,
                const std::string& message) override;

  // The version the gateway reports in its topology (its own, else its first broker's; empty when
  // it reports none), asked for with the given deadline.
  Result<std::string> GatewayVersion(std::chrono::milliseconds timeout);

  // Closes the connection to the gateway: calls under way are cancelled and later commands fail.
  // A second Close returns an error.
  Error Close();

 private:
  std::shared_ptr<Impl> impl_;
};

// The largest StreamWindow: gRPC's own window never grows past this either.
inline constexpr int32_t kMaxStreamWindow = 16 << 20;
// The most job streams a worker opens.
inline constexpr int kMaxStreamCount = 64;

// Makes a client; does not wait for the gateway.
Result<std::shared_ptr<Client>> NewClient(const ClientOptions& options);

// Go duration text ("1m30s", "100ms", "0") or a whole number of milliseconds. Finer parts than a
// millisecond are cut off.
Result<std::chrono::milliseconds> ParseDuration(std::string_view text);

// The client options the configuration asks for; an invalid or out-of-range value is an error
// naming its key ("Zeebe.JobTimeout: ...").
Result<ClientOptions> ClientOptionsFrom(const config::Zeebe& cfg);

// The service's maker: errors come back as "创建流程引擎客户端错误: <detail>".
Result<std::shared_ptr<Client>> NewZeebe(const config::Zeebe& cfg);

// The clean-up of NewZeebe: closes the client and logs a failure as "zb close error: <error>".
void CloseClient(Client& client);
std::function<void()> CleanupFunc(std::shared_ptr<Client> client);

}  // namespace ostrel::init::zeebe
