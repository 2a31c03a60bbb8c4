#include "internal/app/config/zeebe_env.h"

#include <string_view>

#include "internal/app/config/env_overrides.h"
#include "internal/app/config/loose.h"

namespace ostrel::app::config {
namespace {

// How a variable's text becomes the key's value.
enum class Form {
  kAsIs,
  // A boolean that says the opposite of the key (CAMUNDA_SECURE_CONNECTION of
  // UsePlaintextConnection).
  kNegated,
  // grpc://host:port or grpcs://host:port: the address, and whether it is plaintext (TLS with
  // grpcs); without a scheme, the address alone.
  kGrpcAddress,
};

struct Variable {
  const char* name;
  const char* key;
  Form form = Form::kAsIs;
};

// The variables Zeebe clients read, as keys of the Zeebe section. Later entries win over earlier
// ones for the same key, so the ZEEBE_ names win over their CAMUNDA_ aliases and ZEEBE_ADDRESS
// over ZEEBE_GRPC_ADDRESS; among the aliases the address's scheme wins over
// CAMUNDA_SECURE_CONNECTION, as in the Camunda SDKs.
constexpr Variable kClientVariables[] = {
    {"CAMUNDA_CLIENT_ID", "clientid"},
    {"CAMUNDA_CLIENT_SECRET", "clientsecret"},
    {"CAMUNDA_OAUTH_URL", "authorizationserverurl"},
    {"CAMUNDA_TOKEN_AUDIENCE", "tokenaudience"},
    {"CAMUNDA_SECURE_CONNECTION", "useplaintextconnection", Form::kNegated},
    {"ZEEBE_GRPC_ADDRESS", "gatewayaddress", Form::kGrpcAddress},
    {"CAMUNDA_CUSTOM_ROOT_CERT_PATH", "cacertificatepath"},
    {"CAMUNDA_CUSTOM_CERT_CHAIN_PATH", "clientcertificatepath"},
    {"CAMUNDA_CUSTOM_PRIVATE_KEY_PATH", "clientkeypath"},
    {"CAMUNDA_BASIC_AUTH_USERNAME", "basicauthusername"},
    {"CAMUNDA_BASIC_AUTH_PASSWORD", "basicauthpassword"},
    {"CAMUNDA_AUTH_STRATEGY", "authstrategy"},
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

void Put(util::json::Value& tree, const char* key, util::json::Value value) {
  util::json::Value& section = tree["zeebe"];
  if (section.is_null()) section = util::json::Value::object();
  if (section.is_object()) section[key] = std::move(value);
}

}  // namespace

void ApplyClientVariables(util::json::Value& tree, const EnvLookup& env) {
  for (const Variable& v : kClientVariables) {
    auto text = SetVariable(env, v.name);
    if (!text) continue;
    switch (v.form) {
      case Form::kAsIs:
        Put(tree, v.key, *text);
        break;
      case Form::kNegated: {
        // A text that is no boolean goes on as it is, so that decoding names the key.
        auto secure = loose::ParseBool(*text);
        if (secure.ok()) {
          Put(tree, v.key, !*secure);
        } else {
          Put(tree, v.key, *text);
        }
        break;
      }
      case Form::kGrpcAddress: {
        // Another scheme stays in the address, which the client then refuses, naming it.
        std::string address = *text;
        for (const auto& [scheme, plaintext] : {std::pair{"grpc://", true}, {"grpcs://", false}}) {
          if (address.rfind(scheme, 0) != 0) continue;
          address.erase(0, std::string_view(scheme).size());
          Put(tree, "useplaintextconnection", plaintext);
        }
        Put(tree, v.key, address);
        break;
      }
    }
  }
}

}  // namespace ostrel::app::config
