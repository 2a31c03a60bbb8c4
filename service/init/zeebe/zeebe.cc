/*
 * Builds a gRPC client of the workflow gateway from checked options and sends its unary commands.
 * NewClient fills an Impl with options, channels, stubs and credentials, and the public Client
 * methods forward to that shared Impl. A call sets its deadline, passes Authorize, registers its
 * context with Begin, is sent, and is taken out again by End. One mutex guards the registered
 * contexts and the closed flag, so Close can cancel calls under way and turn later ones away.
 * Command answers an UNAUTHENTICATED status by dropping the token it used and trying once more.
 */
#include "service/init/zeebe/zeebe.h"

#include <fmt/format.h>

#include <charconv>
#include <cstring>
#include <exception>

#include "service/init/zeebe/queue_event.h"
#include "service/init/zeebe/rpc.h"
#include "service/metrics/metrics.h"
#include "service/util/file/file.h"
#include "service/util/text/base64.h"
#include "service/util/text/url.h"

namespace ostrel::init::zeebe {

namespace {

constexpr const char* kDefaultAddress = "127.0.0.1:26500";
// Where Debian keeps the system's trusted roots.
constexpr const char* kSystemRoots = "/etc/ssl/certs/ca-certificates.crt";
// host:port or [v6-host]:port with a port in 1..65535.
Error ValidateAddress(const std::string& address) {
  const auto bad = [&] {
    return errors::Errorf("invalid gateway address \"{}\": want host:port",
                          util::text::MaskURL(address));
  };
  // The last colon splits off the port, so "[::1]:26500" gives the host "[::1]". An empty host
  // (":26500") and an empty port ("host:") are refused here, which also makes host.front() below
  // valid.
  const auto colon = address.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == address.size()) return bad();
  const std::string host = address.substr(0, colon);
  // A bracketed host must end in ']' and hold something, so "[]" fails on its size of 2. Without
  // brackets a colon in the host is refused: "::1:26500" could be read as an address with or
  // without a port.
  if (host.front() == '[' ? host.back() != ']' || host.size() < 3
                          : host.find(':') != std::string::npos) {
    return bad();
  }
  int port = 0;
  const char* first = address.data() + colon + 1;
  const char* last = address.data() + address.size();
  // from_chars skips no blanks and stops at the first character that is not a digit, so "265x"
  // leaves end short of last. A number too large for int sets ec, and "-1" parses but fails the
  // range test.
  const auto [end, ec] = std::from_chars(first, last, port);
  if (ec != std::errc() || end != last || port < 1 || port > 65535) return bad();
  return {};
}

std::string ReadRoots() {
  Result<std::string> roots = util::file::ReadFile(kSystemRoots);
  return roots.ok() ? std::move(*roots) : std::string();  // "": gRPC's own default roots
}

// The whole of a PEM file named by the option key; an error names the key and the file.
Result<std::string> ReadPem(const char* key, const std::string& path) {
  Result<std::string> read = util::file::ReadFile(path);
  if (!read.ok()) {
    // Only a ReadError carries an errno; for another kind of error the pointer is null and the
    // error's own text is used.
    const auto* failed = read.error().As<util::file::ReadError>();
    return errors::Errorf("{}: cannot read {}: {}", key, path,
                          failed != nullptr ? std::strerror(failed->Errno) : read.error().Text());
  }
  std::string data = std::move(*read);
  // Looks for the opening marker only and parses nothing, so a wrong file is reported under its
  // option key here instead of surfacing later as a TLS failure.
  if (data.find("-----BEGIN ") == std::string::npos) {
    return errors::Errorf("{}: {} holds no PEM data", key, path);
  }
  return data;
}

// The channel's TLS settings; roots receives the PEM roots in use (empty: the system's as gRPC
// finds them).
Result<std::shared_ptr<grpc::ChannelCredentials>> TlsCredentials(const ClientOptions& options,
                                                                 std::string& roots) {
  grpc::SslCredentialsOptions tls;
  tls.pem_root_certs = ReadRoots();
  if (!options.CaCertificatePath.empty()) {
    auto ca = ReadPem("CaCertificatePath", options.CaCertificatePath);
    if (!ca.ok()) return ca.error();
    // The line feed keeps the bundle's last line and the CA's first marker apart when the bundle
    // does not end in one.
    tls.pem_root_certs += "\n" + *ca;
    // Set only with a private CA. NewClient hands these roots on to the OAuth settings, so the
    // token endpoint is checked against the same CA.
    roots = tls.pem_root_certs;
  }
  // True when exactly one of the two paths is set; both empty means no client certificate.
  if (options.ClientCertificatePath.empty() != options.ClientKeyPath.empty()) {
    return errors::Errorf("ClientCertificatePath and ClientKeyPath: mutual TLS needs both");
  }
  if (!options.ClientCertificatePath.empty()) {
    auto cert = ReadPem("ClientCertificatePath", options.ClientCertificatePath);
    if (!cert.ok()) return cert.error();
    auto key = ReadPem("ClientKeyPath", options.ClientKeyPath);
    if (!key.ok()) return key.error();
    tls.pem_cert_chain = std::move(cert).value();
    tls.pem_private_key = std::move(key).value();
  }
  return grpc::SslCredentials(tls);
}

std::chrono::system_clock::time_point Deadline(std::chrono::milliseconds timeout) {
  return std::chrono::system_clock::now() + timeout;
}

}  // namespace

// Cuts at the last colon, then takes the brackets off an IPv6 host: "[::1]:26500" gives "::1". An
// address without a colon is kept whole, as rfind then returns npos.
std::string HostOf(const std::string& address) {
  std::string host = address.substr(0, address.rfind(':'));
  if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  return host;
}

JobClient::~JobClient() = default;

// By value as the interface has it, for the overrides that keep both.
// NOLINTBEGIN(performance-unnecessary-value-param)
void JobClient::CompleteJobThen(const Context& ctx, int64_t key, std::string variables_json,
                                std::function<void(Error)> done) {
  done(CompleteJob(ctx, key, variables_json));
}
// NOLINTEND(performance-unnecessary-value-param)
JobWorker::~JobWorker() = default;

std::string BoundedErrorMessage(const std::string& message) {
  if (message.size() <= kMaxErrorMessage) return message;
  const std::string tail = fmt::format("... ({} bytes in all)", message.size());
  // The tail's length comes off the limit first, so the result never exceeds kMaxErrorMessage. For
  // 70000 bytes the tail has 24 and cut starts at 65512. The loop then steps back over UTF-8
  // continuation bytes (10xxxxxx) until message[cut] starts a character, so a character that would
  // be split is left out whole.
  size_t cut = kMaxErrorMessage - tail.size();
  while (cut > 0 && (static_cast<unsigned char>(message[cut]) & 0xC0) == 0x80) --cut;
  return message.substr(0, cut) + tail;
}

Error FailJob(const Context& ctx, JobClient& client, const ActivatedJob& job,
              const std::string& message) {
  // The gateway is sent the count that remains after this failure: a job activated with 3 retries
  // is failed with 2.
  if (Error err = client.FailJob(ctx, job.Key, job.Retries - 1, BoundedErrorMessage(message))) {
    return errors::Errorf("fail job {}: {}", job.Key, err.Text());
  }
  return {};
}

// ---- Client::Impl --------------------------------------------------------------------------

bool Client::Impl::Begin(grpc::ClientContext* call) {
  // The test and the insertion share one lock, so a call is either seen and cancelled by Close or
  // refused here. After true the caller must call End before the context is destroyed, because the
  // set holds plain pointers.
  util::sync::MutexLock lock(mu_);
  if (closed_) return false;
  calls_.insert(call);
  return true;
}

void Client::Impl::End(grpc::ClientContext* call) {
  // Close holds this lock while it cancels, so once End has returned no TryCancel can reach the
  // context and it may be destroyed.
  util::sync::MutexLock lock(mu_);
  calls_.erase(call);
}

Error Client::Impl::Close() {
  util::sync::MutexLock lock(mu_);
  if (closed_) return errors::Errorf("grpc: the client connection is closing");
  closed_ = true;
  // TryCancel only asks for the cancellation. Each call still finishes with a status on its own
  // path and leaves the set through End, which waits for this lock.
  for (grpc::ClientContext* call : calls_) call->TryCancel();
  return {};
}

grpc::Status Client::Impl::Authorize(grpc::ClientContext& call, std::string& token) {
  // An empty token tells the caller that no bearer token was sent; Reauthorize relies on that.
  token.clear();
  if (!basic_authorization.empty()) call.AddMetadata("authorization", basic_authorization);
  if (!tokens) return grpc::Status::OK;
  auto got = tokens->Token();
  if (!got.ok()) return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, got.error().Text());
  token = std::move(got).value();
  call.AddMetadata("authorization", "Bearer " + token);
  return grpc::Status::OK;
}

bool Client::Impl::Reauthorize(const grpc::Status& status, const std::string& token) {
  // A refusal of Basic credentials ends here, since token is then empty and a second try would
  // send the same header. A token that is not empty came from tokens, so the pointer below is set.
  if (status.error_code() != grpc::StatusCode::UNAUTHENTICATED || token.empty()) return false;
  tokens->Invalidate(token);
  return true;
}

bool Client::Impl::CommandsWait() const {
  // GetState(false) only looks and starts no connection attempt. When the stream's connection is
  // up but the commands' is not, the gateway can be reached, so a command waits for its channel
  // within its deadline instead of failing at once.
  return stream_channel && stream_channel->GetState(false) == GRPC_CHANNEL_READY &&
         channel->GetState(false) != GRPC_CHANNEL_READY;
}

void Client::Impl::StreamConnected() {
  // A stream that got through shows the gateway is back, so the command channel drops the rest of
  // its back-off and may reconnect at once.
  if (stream_channel) grpc::experimental::ChannelResetConnectionBackoff(channel.get());
}

Error Client::Impl::Command(metrics::GatewayMethod method,
                            const std::function<grpc::Status(grpc::ClientContext&)>& send) {
  for (int attempt = 0;; ++attempt) {
    // A ClientContext serves one call only, so each attempt makes its own, with a fresh deadline.
    // At the default 20 s per attempt a repeated command can take about 40 s.
    grpc::ClientContext call;
    call.set_deadline(Deadline(options.CommandTimeout));
    call.set_wait_for_ready(CommandsWait());
    std::string token;
    if (grpc::Status refused = Authorize(call, token); !refused.ok()) {
      return errors::Errorf("{}", StatusText(refused));
    }
    if (!Begin(&call)) return ClosedError();
    const grpc::Status status = send(call);
    // Must come before the end of this pass, which destroys call.
    End(&call);
    // Counts each attempt that was sent, so a command that is repeated shows up twice.
    metrics::GatewayRequest(method, status.error_code());
    if (status.ok()) return {};
    // Ends the loop on the second pass at the latest. The first pass goes on only when Reauthorize
    // has dropped a refused token, so the next Authorize asks for one again.
    if (attempt > 0 || !Reauthorize(status, token)) {
      return errors::Errorf("{}", StatusText(status));
    }
  }
}

Error Client::Impl::CompleteJob(int64_t key, const std::string& variables_json) {
  gateway_protocol::CompleteJobRequest request;
  request.set_jobkey(key);
  request.set_variables(variables_json);
  // The request is built once and serves both attempts, while each attempt gets an empty response.
  return Command(metrics::GatewayMethod::kCompleteJob, [&](grpc::ClientContext& call) {
    gateway_protocol::CompleteJobResponse response;
    return stub->CompleteJob(&call, request, &response);
  });
}

// A completion sent on a completion queue: its answer's event, which ends it.
struct Client::Impl::PendingCompletion final : QueueEvent {
  explicit PendingCompletion(Impl& client) : impl(client) {}
  void OnEvent(bool ok) override;

  // The Impl must outlive the answer, as OnEvent calls End on it. gRPC keeps pointers to the
  // context, response and status until then, which is why they live together in one heap object
  // and not on the sender's stack.
  Impl& impl;
  grpc::ClientContext context;
  gateway_protocol::CompleteJobRequest request;
  gateway_protocol::CompleteJobResponse response;
  grpc::Status status;
  // Kept until the answer so that done learns which token the call carried.
  std::string token;
  std::unique_ptr<grpc::ClientAsyncResponseReader<gateway_protocol::CompleteJobResponse>> reader;
  CompletionDone done;
};

void Client::Impl::CompleteJobAsync(int64_t key, const std::string& variables_json,
                                    grpc::CompletionQueue& queue, CompletionDone done) {
  auto call = std::make_unique<PendingCompletion>(*this);
  call->context.set_deadline(Deadline(options.CommandTimeout));
  call->context.set_wait_for_ready(CommandsWait());
  // On this path and the next, done runs on the calling thread before CompleteJobAsync returns,
  // and nothing reaches the queue. The empty token means there is none to invalidate.
  if (grpc::Status refused = Authorize(call->context, call->token); !refused.ok()) {
    done(refused, "");
    return;
  }
  if (!Begin(&call->context)) {
    done(ClosedStatus(), "");
    return;
  }
  call->request.set_jobkey(key);
  call->request.set_variables(variables_json);
  call->done = std::move(done);
  call->reader = stub->PrepareAsyncCompleteJob(&call->context, call->request, &queue);
  call->reader->StartCall();
  // Ownership is given up before Finish, because a thread serving the queue may run OnEvent and
  // delete the object as soon as Finish is called. Nothing may touch sent after that line.
  PendingCompletion* sent = call.release();  // owned by its answer
  sent->reader->Finish(&sent->response, &sent->status, sent->Tag());
}

// A unary call's answer always comes (ok true): a failure is in status.
void Client::Impl::PendingCompletion::OnEvent(bool /*ok*/) {
  // Takes the object back, so it is freed on return, after done has run. End comes first to get
  // the context out of Close's reach before it is destroyed.
  const std::unique_ptr<PendingCompletion> call(this);
  impl.End(&context);
  metrics::GatewayRequest(metrics::GatewayMethod::kCompleteJob, status.error_code());
  done(status, token);
}

Error Client::Impl::FailJob(int64_t key, int32_t retries, const std::string& message) {
  gateway_protocol::FailJobRequest request;
  request.set_jobkey(key);
  request.set_retries(retries);
  request.set_errormessage(message);
  request.set_retrybackoff(options.RetryBackoff.count());
  return Command(metrics::GatewayMethod::kFailJob, [&](grpc::ClientContext& call) {
    gateway_protocol::FailJobResponse response;
    return stub->FailJob(&call, request, &response);
  });
}

// ---- Client --------------------------------------------------------------------------------

Client::Client(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
Client::~Client() = default;

const JobWorkerOptions& Client::WorkerSettings() const { return impl_->options.Worker; }

std::unique_ptr<JobWorker> Client::NewJobWorker(std::string jobType, JobHandler handler) {
  return NewJobWorker(std::move(jobType), std::move(handler), WorkerSettings());
}

std::unique_ptr<JobWorker> Client::NewJobWorker(std::string jobType, JobHandler handler,
                                                JobWorkerOptions options) {
  return StartJobWorker(impl_, std::move(jobType), std::move(handler), std::move(options));
}

// ctx is not looked at: the time limit comes from CommandTimeout, and Close does the cancelling.
Error Client::CompleteJob(const Context& /*ctx*/, int64_t key, const std::string& variables_json) {
  return impl_->CompleteJob(key, variables_json);
}

Error Client::FailJob(const Context& /*ctx*/, int64_t key, int32_t retries,
                      const std::string& message) {
  return impl_->FailJob(key, retries, message);
}

Result<std::string> Client::GatewayVersion(std::chrono::milliseconds timeout) {
  grpc::ClientContext call;
  // Goes through Authorize, Begin and End itself instead of Command, as it has its own deadline.
  // It makes one attempt and counts no request metric.
  call.set_deadline(Deadline(timeout));
  std::string token;
  if (grpc::Status refused = impl_->Authorize(call, token); !refused.ok()) {
    return errors::Errorf("{}", StatusText(refused));
  }
  if (!impl_->Begin(&call)) return ClosedError();
  gateway_protocol::TopologyResponse response;
  const grpc::Status status =
      impl_->stub->Topology(&call, gateway_protocol::TopologyRequest(), &response);
  impl_->End(&call);
  if (!status.ok()) return errors::Errorf("{}", StatusText(status));
  if (!response.gatewayversion().empty()) return response.gatewayversion();
  return response.brokers_size() > 0 ? response.brokers(0).version() : std::string();
}

Error Client::Close() { return impl_->Close(); }

Result<std::shared_ptr<Client>> NewClient(const ClientOptions& options) {
  auto impl = std::make_shared<Client::Impl>();
  // Defaults are filled into this copy, and the caller's options stay as they were.
  impl->options = options;
  if (impl->options.GatewayAddress.empty()) impl->options.GatewayAddress = kDefaultAddress;
  if (Error err = ValidateAddress(impl->options.GatewayAddress)) return err;
  if (options.StreamWindow < 0 || options.StreamWindow > kMaxStreamWindow) {
    return errors::Errorf("StreamWindow: {} is out of range [0, {}]", options.StreamWindow,
                          kMaxStreamWindow);
  }
  std::shared_ptr<grpc::ChannelCredentials> credentials;
  std::string roots;
  try {
    grpc::ChannelArguments args;
    args.SetUserAgentPrefix("ostrel");
    args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, static_cast<int>(impl->options.KeepAlive.count()));
    // Reconnect about as quickly as the worker polls, so a gateway that comes back is used
    // again within seconds rather than after gRPC's default back-off of up to two minutes.
    args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 100);
    args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 5000);
    // gRPC takes this as the time one connection attempt may last (TCP, TLS handshake, HTTP/2
    // settings), not as a back-off: at 100 ms a TLS gateway a few round trips away, or a busy
    // machine, fails every first attempt and the calls made meanwhile with it.
    args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, 20000);
    const std::string& authority = impl->options.OverrideAuthority;
    if (impl->options.UsePlaintextConnection) {
      credentials = grpc::InsecureChannelCredentials();
      // Plaintext has no certificate to check, so the name only becomes the :authority of the
      // requests. With TLS, below, it also replaces the name expected in the certificate.
      if (!authority.empty()) args.SetString(GRPC_ARG_DEFAULT_AUTHORITY, authority);
    } else {
      auto tls = TlsCredentials(impl->options, roots);
      if (!tls.ok()) return tls.error();
      credentials = *tls;
      if (!authority.empty()) args.SetSslTargetNameOverride(authority);
    }
    // Made before args is changed for the stream, so the commands' channel keeps gRPC's usual
    // window and connection pool.
    impl->channel = grpc::CreateCustomChannel(impl->options.GatewayAddress, credentials, args);
    if (impl->options.Worker.StreamEnabled) {
      // A pool of its own: the stream never shares the commands' connection.
      args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
      if (impl->options.StreamWindow > 0) {
        args.SetInt(GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES, impl->options.StreamWindow);
        // Without it gRPC would widen the window, by its estimate of the link's capacity.
        args.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
      }
      impl->stream_channel =
          grpc::CreateCustomChannel(impl->options.GatewayAddress, credentials, args);
    }
    if (!impl->channel || (impl->options.Worker.StreamEnabled && !impl->stream_channel))
      return errors::Errorf("cannot make a channel to {}",
                            util::text::MaskURL(options.GatewayAddress));
    impl->stub = gateway_protocol::Gateway::NewStub(impl->channel);
    if (impl->stream_channel) {
      impl->stream_stub = gateway_protocol::Gateway::NewStub(impl->stream_channel);
    }
  } catch (const std::exception& e) {
    return errors::Errorf("{}", e.what());
  }
  // Not const, unlike basic, because the audience and roots are filled in below.
  OAuthOptions& oauth = impl->options.OAuth;
  const BasicAuthOptions& basic = impl->options.Basic;
  if (!oauth.ClientId.empty() && !basic.Username.empty()) {
    return errors::Errorf("OAuth and Basic credentials: the gateway takes one of them");
  }
  if (!basic.Username.empty()) {
    // Built once, as the header is the same for each call; Authorize adds it whenever it is not
    // empty.
    impl->basic_authorization =
        "Basic " + util::text::Base64(basic.Username + ":" + basic.Password);
  }
  if (!oauth.ClientId.empty()) {
    if (oauth.Url.empty()) return errors::Errorf("AuthorizationServerUrl: needed with a ClientId");
    if (oauth.Audience.empty()) oauth.Audience = HostOf(impl->options.GatewayAddress);
    if (oauth.RootCertificates.empty()) oauth.RootCertificates = roots;
    // tokens stays null without a ClientId, which is how Authorize knows to send no bearer token.
    impl->tokens = std::make_unique<TokenSource>(oauth);
  }
  return std::make_shared<Client>(std::move(impl));
}

}  // namespace ostrel::init::zeebe
