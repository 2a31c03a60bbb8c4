/*
 * Settles how the client authenticates from the configured name and the credentials present. A
 * recognised name decides alone and only its own credentials are checked; with an empty name the
 * credentials decide, and having none means no authentication.
 */
#include "service/init/zeebe/auth_strategy.h"

#include "service/config/config.h"
#include "service/util/text/strings.h"

namespace ostrel::init::zeebe {

namespace {

// Returns an empty Error, which tests false, when both values are present; the user name is
// checked first.
Error MissingBasicCredentials(const config::Zeebe& cfg) {
  if (cfg.BasicAuthUsername.empty()) {
    return errors::Errorf("Zeebe.BasicAuthUsername: needed with Basic authentication");
  }
  if (cfg.BasicAuthPassword.empty()) {
    return errors::Errorf("Zeebe.BasicAuthPassword: needed with Basic authentication");
  }
  return {};
}

}  // namespace

Result<AuthStrategy> ResolveAuthStrategy(const config::Zeebe& cfg) {
  const bool oauth = !cfg.ClientId.empty();
  // Either half counts, so a password alone selects Basic and then fails for the missing user name
  // instead of passing as no authentication.
  const bool basic = !cfg.BasicAuthUsername.empty() || !cfg.BasicAuthPassword.empty();
  const std::string named = util::text::AsciiUpper(cfg.AuthStrategy);
  // NONE wins even when credentials are set.
  if (named == "NONE") return AuthStrategy::kNone;
  if (named == "OAUTH") {
    if (!oauth) return errors::Errorf("Zeebe.ClientId: needed with Zeebe.AuthStrategy OAUTH");
    return AuthStrategy::kOAuth;
  }
  if (named == "BASIC") {
    if (Error missing = MissingBasicCredentials(cfg)) return missing;
    return AuthStrategy::kBasic;
  }
  if (!named.empty()) {
    return errors::Errorf("Zeebe.AuthStrategy: \"{}\" is not NONE, OAUTH or BASIC",
                          cfg.AuthStrategy);
  }
  if (oauth && basic) {
    return errors::Errorf(
        "Zeebe.ClientId and Zeebe.BasicAuthUsername/Zeebe.BasicAuthPassword: both OAuth and Basic "
        "credentials are set; remove one kind or choose with Zeebe.AuthStrategy (OAUTH or BASIC)");
  }
  if (oauth) return AuthStrategy::kOAuth;
  if (basic) {
    if (Error missing = MissingBasicCredentials(cfg)) return missing;
    return AuthStrategy::kBasic;
  }
  return AuthStrategy::kNone;
}

}  // namespace ostrel::init::zeebe
