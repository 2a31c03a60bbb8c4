// Which credentials the client sends the gateway: none, an OAuth bearer token or Basic
// authentication. Zeebe.AuthStrategy names it (NONE, OAUTH or BASIC, in any case); when it is
// empty the strategy follows from the credentials given, as the Camunda 8.8 clients infer it, and
// both kinds of credentials at once are refused rather than one of them silently dropped.
//
// Thread-safety: a pure function; thread-safe.
#pragma once

#include "service/errors/result.h"

namespace ostrel::config {
struct Zeebe;
}  // namespace ostrel::config

namespace ostrel::init::zeebe {

enum class AuthStrategy { kNone, kOAuth, kBasic };

// The strategy of cfg. OAuth credentials are a ClientId, Basic ones a BasicAuthUsername or
// BasicAuthPassword. Errors name the keys: an unknown AuthStrategy, both kinds of credentials
// without a strategy, BASIC without a user name or password, OAUTH without a ClientId.
Result<AuthStrategy> ResolveAuthStrategy(const config::Zeebe& cfg);

}  // namespace ostrel::init::zeebe
