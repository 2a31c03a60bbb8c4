// The masking of secrets in the texts the service writes: one place for every rule that keeps a
// secret out of a log line.
//
// Thread-safety: free functions without shared state.
#pragma once

#include "service/util/json/json.h"

namespace ostrel::logger {

// The debug-line form of a value: every member named "password" (any depth, any case) replaced
// by "***", and every password written in a URL (scheme://user:pass@host) masked as in error texts
// (util::text::MaskURLsIn); in a string that is not JSON (a configuration that breaks off),
// everything after a quoted "password" key becomes "***".
util::json::Value MaskSecrets(const util::json::Value& v);

}  // namespace ostrel::logger
