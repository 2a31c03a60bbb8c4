/*
 * Guards gRPC calls with bearer tokens and hands those tokens out over HTTP. A POST to
 * /oauth/token reaches IssueToken, which checks the form parameters and stores a new token with
 * its expiry; Authorize later looks up the token a call presents in that same map. One mutex
 * covers the map, the counters and the random generator, since HTTP and gRPC threads meet here.
 * TokenEndpoint only runs the HTTP server and holds no token state.
 */
#include "tools/devgateway/token_endpoint.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <string_view>
#include <utility>

namespace ostrel::devgateway {

TokenIssuer::TokenIssuer(OAuthOptions options) : options_(std::move(options)) {}

grpc::Status TokenIssuer::Authorize(const grpc::ServerContext* context) {
  // An empty ClientId turns the check off, so such calls never touch the lock or the counter.
  if (options_.ClientId.empty()) return grpc::Status::OK;
  const auto& metadata = context->client_metadata();
  const auto it = metadata.find("authorization");
  // The metadata value is not null-terminated, so the copy needs its explicit size.
  const std::string value =
      it == metadata.end() ? "" : std::string(it->second.data(), it->second.size());
  constexpr std::string_view kBearer = "Bearer ";
  util::sync::MutexLock lock(mu_);
  // With position 0, rfind tests only the prefix. The match is case-sensitive: "bearer abc" is
  // refused.
  if (value.rfind(kBearer, 0) == 0) {
    const auto token = tokens_.find(value.substr(kBearer.size()));
    if (token != tokens_.end() && std::chrono::steady_clock::now() < token->second) {
      return grpc::Status::OK;
    }
  }
  ++unauthenticated_;
  return grpc::Status(grpc::StatusCode::UNAUTHENTICATED,
                      "Expected a valid bearer token in the authorization header");
}

void TokenIssuer::IssueToken(const httplib::Request& req, httplib::Response& res) {
  const OAuthOptions& oauth = options_;
  util::sync::MutexLock lock(mu_);
  // Counted before validation, so refused requests are included.
  ++tokenRequests_;
  auto refuse = [&](int status, const char* error, const char* description) {
    res.status = status;
    res.set_content(nlohmann::json{{"error", error}, {"error_description", description}}.dump(),
                    "application/json");
  };
  // A missing parameter reads as an empty string and is refused here.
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
  // Zero padding keeps each token at 32 hex digits: a draw of 255 becomes 00000000000000ff.
  const std::string token = fmt::format("{:016x}{:016x}", rng_(), rng_());
  // The steady clock keeps expiry unaffected by wall-clock changes.
  tokens_[token] = std::chrono::steady_clock::now() + oauth.TokenLifetime;
  res.set_content(nlohmann::json{{"access_token", token},
                                 {"token_type", "Bearer"},
                                 {"expires_in", oauth.TokenLifetime.count()}}
                      .dump(),
                  "application/json");
}

void TokenIssuer::RevokeTokens() {
  util::sync::MutexLock lock(mu_);
  tokens_.clear();
}

int64_t TokenIssuer::TokenRequests() const {
  util::sync::MutexLock lock(mu_);
  return tokenRequests_;
}

int64_t TokenIssuer::Unauthenticated() const {
  util::sync::MutexLock lock(mu_);
  return unauthenticated_;
}

TokenEndpoint::TokenEndpoint(TokenIssuer& issuer) {
  server_.Post("/oauth/token", [&issuer](const httplib::Request& req, httplib::Response& res) {
    issuer.IssueToken(req, res);
  });
}

TokenEndpoint::~TokenEndpoint() {
  // Not joinable means Start was never called or failed to bind.
  if (!thread_.joinable()) return;
  // listen_after_bind blocks until stop, so joining first would hang.
  server_.stop();
  thread_.join();
}

Result<int> TokenEndpoint::Start(int port) {
  // Both branches yield the port or a negative value: 8080 gives 8080 if bound, otherwise -1.
  const int bound = port == 0 ? server_.bind_to_any_port("127.0.0.1")
                    : server_.bind_to_port("127.0.0.1", port) ? port
                                                              : -1;
  if (bound <= 0) return errors::Errorf("dev gateway cannot listen for tokens on 127.0.0.1");
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  // A stop() that comes before the loop runs is lost and the thread would never end; the
  // socket is already listening, so this takes no more than a thread start.
  for (int i = 0; i < 5000 && !server_.is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return bound;
}

}  // namespace ostrel::devgateway
