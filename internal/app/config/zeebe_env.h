// The variables Zeebe clients read (ZEEBE_ADDRESS, ZEEBE_CLIENT_ID, ..., their aliases of the
// Camunda 8.8 SDKs such as ZEEBE_GRPC_ADDRESS and CAMUNDA_CUSTOM_ROOT_CERT_PATH, and the SDKs'
// Basic authentication) as keys of the configuration's Zeebe section. Internal to the loader.
//
// Thread-safety: a pure function given a thread-safe EnvLookup; thread-safe.
#pragma once

#include "internal/app/config/config.h"
#include "service/util/json/json.h"

namespace ostrel::app::config {

// Puts the Zeebe clients' variables into the file's tree, as if the file held them, so they win
// over the file and an override of the key itself still wins over them. tree's keys must be lower
// case.
void ApplyClientVariables(util::json::Value& tree, const EnvLookup& env);

}  // namespace ostrel::app::config
