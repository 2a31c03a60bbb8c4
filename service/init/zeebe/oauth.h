// OAuth 2 client credentials for the gateway: a token source that asks the authorization server
// for a bearer token, keeps it in memory and renews it before it expires.
//
// Thread-safe. One request to the authorization server is in flight at a time: callers that need
// a token while one is being fetched wait for that fetch. After a refused or failed request the
// source backs off (exponentially, as the poll does) and answers with the last error until the
// back-off has passed, so a wrong secret never turns into a hot loop. The client secret and the
// tokens never appear in an error text.
#pragma once

#include <absl/base/thread_annotations.h>

#include <chrono>
#include <random>
#include <string>

#include "service/errors/result.h"
#include "service/init/zeebe/zeebe.h"
#include "service/util/clock/clock.h"
#include "service/util/sync/mutex.h"

namespace ostrel::init::zeebe {

class TokenSource {
 public:
  // options.ClientId must be set. clock decides expiry and back-off (tests move it by hand).
  explicit TokenSource(OAuthOptions options,
                       const util::clock::Clock& clock = util::clock::SystemClock());

  // The token held, or a new one when none is held or the held one is due for renewal. A held
  // token that is still valid is returned when its renewal fails.
  Result<std::string> Token() ABSL_LOCKS_EXCLUDED(mu_);
  // Forgets token when it is still the one held (the gateway refused it), so the next Token()
  // asks for a new one at once.
  void Invalidate(const std::string& token) ABSL_LOCKS_EXCLUDED(mu_);

 private:
  struct Answer {
    std::string token;
    std::chrono::seconds lifetime{0};  // zero: the server gave none
  };
  Result<Answer> Fetch() const;

  const OAuthOptions options_;
  const util::clock::Clock& clock_;

  util::sync::Mutex mu_;  // held across a fetch, so that one fetch serves every waiting caller
  std::string token_ ABSL_GUARDED_BY(mu_);
  util::clock::TimePoint renew_at_ ABSL_GUARDED_BY(mu_){};
  util::clock::TimePoint expires_at_ ABSL_GUARDED_BY(mu_){};
  util::clock::TimePoint retry_at_ ABSL_GUARDED_BY(mu_){};
  std::chrono::milliseconds backoff_ ABSL_GUARDED_BY(mu_){0};
  Error last_error_ ABSL_GUARDED_BY(mu_);
  std::mt19937 rng_ ABSL_GUARDED_BY(mu_);
};

}  // namespace ostrel::init::zeebe
