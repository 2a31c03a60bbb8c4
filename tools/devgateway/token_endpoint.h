// OAuth mode of the development gateway: the tokens it issued, the bearer check of every gateway
// call against them, and the token endpoint (client credentials grant) that issues them over
// loopback HTTP. Issued tokens outlive a server's stop and start; the endpoint lives as long as
// the server it belongs to.
//
// Thread-safety: TokenIssuer's member functions are thread-safe. A TokenEndpoint belongs to the
// thread that starts and destroys it.
#pragma once

#include <grpcpp/grpcpp.h>
#include <httplib.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <thread>

#include "service/errors/result.h"
#include "service/util/sync/mutex.h"
#include "tools/devgateway/devgateway.h"

namespace ostrel::devgateway {

class TokenIssuer {
 public:
  explicit TokenIssuer(OAuthOptions options);

  // OK without OAuth, or when the call carries a live token this gateway issued.
  grpc::Status Authorize(const grpc::ServerContext* context) ABSL_LOCKS_EXCLUDED(mu_);
  // The token endpoint's answer to a client credentials request.
  void IssueToken(const httplib::Request& req, httplib::Response& res) ABSL_LOCKS_EXCLUDED(mu_);
  // See DevGateway::RevokeTokens, TokenRequests and Unauthenticated.
  void RevokeTokens() ABSL_LOCKS_EXCLUDED(mu_);
  int64_t TokenRequests() const ABSL_LOCKS_EXCLUDED(mu_);
  int64_t Unauthenticated() const ABSL_LOCKS_EXCLUDED(mu_);

 private:
  const OAuthOptions options_;
  mutable util::sync::Mutex mu_;
  // Issued and not revoked, with their expiry.
  std::map<std::string, std::chrono::steady_clock::time_point> tokens_ ABSL_GUARDED_BY(mu_);
  int64_t tokenRequests_ ABSL_GUARDED_BY(mu_) = 0;
  int64_t unauthenticated_ ABSL_GUARDED_BY(mu_) = 0;
  std::mt19937_64 rng_ ABSL_GUARDED_BY(mu_){std::random_device{}()};
};

class TokenEndpoint {
 public:
  // Answers token requests from issuer, which must outlive it.
  explicit TokenEndpoint(TokenIssuer& issuer);
  ~TokenEndpoint();  // stops listening
  TokenEndpoint(const TokenEndpoint&) = delete;
  TokenEndpoint& operator=(const TokenEndpoint&) = delete;

  // Listens on 127.0.0.1:port (0 picks a free one) on a thread of its own. Returns the port.
  Result<int> Start(int port);

 private:
  httplib::Server server_;
  std::thread thread_;
};

}  // namespace ostrel::devgateway
