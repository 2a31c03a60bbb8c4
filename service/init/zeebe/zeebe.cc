#include "service/init/zeebe/zeebe.h"

#include <fmt/format.h>

#include <charconv>
#include <exception>
#include <fstream>
#include <sstream>

#include "service/init/zeebe/rpc.h"
#include "service/metrics/metrics.h"

namespace ostrel::zeebe {

namespace {

constexpr const char* kDefaultAddress = "127.0.0.1:26500";
// Where Debian keeps the system's trusted roots.
constexpr const char* kSystemRoots = "/etc/ssl/certs/ca-certificates.crt";

// host:port or [v6-host]:port with a port in 1..65535.
Error ValidateAddress(const std::string& address) {
  const auto bad = [&] {
    return errors::Errorf("invalid gateway address \"{}\": want host:port", address);
  };
  const auto colon = address.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == address.size()) return bad();
  const std::string host = address.substr(0, colon);
  if (host.front() == '[' ? host.back() != ']' || host.size() < 3
                          : host.find(':') != std::string::npos) {
    return bad();
  }
  int port = 0;
  const char* first = address.data() + colon + 1;
  const char* last = address.data() + address.size();
  const auto [end, ec] = std::from_chars(first, last, port);
  if (ec != std::errc() || end != last || port < 1 || port > 65535) return bad();
  return {};
}

std::string ReadRoots() {
  std::ifstream in(kSystemRoots, std::ios::binary);
  if (!in) return {};  // gRPC then falls back to its own default roots
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::chrono::system_clock::time_point Deadline(std::chrono::milliseconds timeout) {
  return std::chrono::system_clock::now() + timeout;
}

}  // namespace

JobClient::~JobClient() = default;
JobWorker::~JobWorker() = default;

Error FailJob(const Context& ctx, JobClient& client, const ActivatedJob& job,
              const std::string& message) {
  if (Error err = client.FailJob(ctx, job.Key, job.Retries - 1, message)) {
    return errors::Errorf("fail job {}: {}", job.Key, err.Text());
  }
  return {};
}

// ---- Client::Impl --------------------------------------------------------------------------

bool Client::Impl::Begin(grpc::ClientContext* call) {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  calls_.insert(call);
  return true;
}

void Client::Impl::End(grpc::ClientContext* call) {
  std::lock_guard lock(mu_);
  calls_.erase(call);
}

Error Client::Impl::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return errors::Errorf("grpc: the client connection is closing");
  closed_ = true;
  for (grpc::ClientContext* call : calls_) call->TryCancel();
  return {};
}

Error Client::Impl::CompleteJob(int64_t key, const std::string& variables_json) {
  gateway_protocol::CompleteJobRequest request;
  request.set_jobkey(key);
  request.set_variables(variables_json);
  gateway_protocol::CompleteJobResponse response;
  grpc::ClientContext call;
  call.set_deadline(Deadline(options.CommandTimeout));
  if (!Begin(&call)) return ClosedError();
  const grpc::Status status = stub->CompleteJob(&call, request, &response);
  End(&call);
  metrics::GatewayRequest(metrics::GatewayMethod::kCompleteJob, status.error_code());
  if (!status.ok()) return errors::Errorf("{}", StatusText(status));
  return {};
}

Error Client::Impl::FailJob(int64_t key, int32_t retries, const std::string& message) {
  gateway_protocol::FailJobRequest request;
  request.set_jobkey(key);
  request.set_retries(retries);
  request.set_errormessage(message);
  gateway_protocol::FailJobResponse response;
  grpc::ClientContext call;
  call.set_deadline(Deadline(options.CommandTimeout));
  if (!Begin(&call)) return ClosedError();
  const grpc::Status status = stub->FailJob(&call, request, &response);
  End(&call);
  metrics::GatewayRequest(metrics::GatewayMethod::kFailJob, status.error_code());
  if (!status.ok()) return errors::Errorf("{}", StatusText(status));
  return {};
}

// ---- Client --------------------------------------------------------------------------------

Client::Client(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
Client::~Client() = default;

std::unique_ptr<JobWorker> Client::NewJobWorker(std::string jobType, JobHandler handler) {
  return NewJobWorker(std::move(jobType), std::move(handler), JobWorkerOptions{});
}

std::unique_ptr<JobWorker> Client::NewJobWorker(std::string jobType, JobHandler handler,
                                                JobWorkerOptions options) {
  return StartJobWorker(impl_, std::move(jobType), std::move(handler), std::move(options));
}

Error Client::CompleteJob(const Context& /*ctx*/, int64_t key, const std::string& variables_json) {
  return impl_->CompleteJob(key, variables_json);
}

Error Client::FailJob(const Context& /*ctx*/, int64_t key, int32_t retries,
                      const std::string& message) {
  return impl_->FailJob(key, retries, message);
}

Error Client::Close() { return impl_->Close(); }

Result<std::shared_ptr<Client>> NewClient(const ClientOptions& options) {
  auto impl = std::make_shared<Client::Impl>();
  impl->options = options;
  if (impl->options.GatewayAddress.empty()) impl->options.GatewayAddress = kDefaultAddress;
  if (Error err = ValidateAddress(impl->options.GatewayAddress)) return err;
  try {
    grpc::ChannelArguments args;
    args.SetUserAgentPrefix("ostrel");
    args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, 45000);
    // Reconnect about as quickly as the worker polls, so a gateway that comes back is used
    // again within seconds rather than after gRPC's default back-off of up to two minutes.
    args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 100);
    args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, 100);
    args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 5000);
    std::shared_ptr<grpc::ChannelCredentials> credentials;
    if (impl->options.UsePlaintextConnection) {
      credentials = grpc::InsecureChannelCredentials();
    } else {
      grpc::SslCredentialsOptions tls;
      tls.pem_root_certs = ReadRoots();
      credentials = grpc::SslCredentials(tls);
    }
    impl->channel = grpc::CreateCustomChannel(impl->options.GatewayAddress, credentials, args);
    if (!impl->channel)
      return errors::Errorf("cannot make a channel to {}", options.GatewayAddress);
    impl->stub = gateway_protocol::Gateway::NewStub(impl->channel);
  } catch (const std::exception& e) {
    return errors::Errorf("{}", e.what());
  }
  return std::make_shared<Client>(std::move(impl));
}

}  // namespace ostrel::zeebe
