#include "internal/app/config/zeebe_env.h"

#include <utility>

#include "internal/app/config/env_overrides.h"

namespace ostrel::app::config {
namespace {

// The variables Zeebe clients read, as keys of the Zeebe section. Later entries win over earlier
// ones for the same key, so the ZEEBE_ names win over their CAMUNDA_ aliases.
constexpr std::pair<const char*, const char*> kClientVariables[] = {
    {"CAMUNDA_CLIENT_ID", "clientid"},
    {"CAMUNDA_CLIENT_SECRET", "clientsecret"},
    {"CAMUNDA_OAUTH_URL", "authorizationserverurl"},
    {"CAMUNDA_TOKEN_AUDIENCE", "tokenaudience"},
    {"ZEEBE_ADDRESS", "gatewayaddress"},
    {"ZEEBE_CLIENT_ID", "clientid"},
    {"ZEEBE_CLIENT_SECRET", "clientsecret"},
    {"ZEEBE_AUTHORIZATION_SERVER_URL", "authorizationserverurl"},
    {"ZEEBE_TOKEN_AUDIENCE", "tokenaudience"},
    {"ZEEBE_TOKEN_SCOPE", "tokenscope"},
    {"ZEEBE_CA_CERTIFICATE_PATH", "cacertificatepath"},
    {"ZEEBE_INSECURE_CONNECTION", "useplaintextconnection"},
    {"ZEEBE_KEEP_ALIVE", "keepalive"},
};

}  // namespace

void ApplyClientVariables(util::json::Value& tree, const EnvLookup& env) {
  for (const auto& [name, key] : kClientVariables) {
    auto v = SetVariable(env, name);
    if (!v) continue;
    util::json::Value& section = tree["zeebe"];
    if (section.is_null()) section = util::json::Value::object();
    if (section.is_object()) section[key] = *v;
  }
}

}  // namespace ostrel::app::config
