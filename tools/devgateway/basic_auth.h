// Basic mode of the development gateway: the check that every gateway call carries the one user
// and password it accepts, as a Camunda 8.8 gateway with Basic authentication demands.
//
// Thread-safety: the member functions may be called from any thread.
#pragma once

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "tools/devgateway/devgateway.h"

namespace ostrel::devgateway {

class BasicAuthCheck {
 public:
  explicit BasicAuthCheck(const BasicAuthOptions& options);

  // OK outside Basic mode, or when the call carries "authorization: Basic <base64(user:password)>"
  // with the accepted user and password; UNAUTHENTICATED otherwise.
  grpc::Status Authorize(const grpc::ServerContext* context);
  int64_t Refused() const { return refused_.load(); }

 private:
  const std::string expected_;  // the whole header value; empty outside Basic mode
  std::atomic<int64_t> refused_{0};
};

}  // namespace ostrel::devgateway
