// Environment variables over the keys of the configuration file: a set, non-empty variable named
// by a key's upper-case path, dotted (LOG.LEVEL) or with underscores (LOG_LEVEL), replaces the
// key's value. Internal to the loader.
//
// Thread-safety: pure functions given a thread-safe EnvLookup; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/app/config/config.h"
#include "service/util/json/json.h"

namespace ostrel::app::config {

// The value of the variable name when it is set and not empty.
std::optional<std::string> SetVariable(const EnvLookup& env, const std::string& name);

// Copies every key the file holds into out, where a set, non-empty environment variable named by
// the key's upper-case path replaces the value, and one named by an enclosing section hides the
// key. path holds the keys above node (empty at the top) and is as it was on return.
void ApplyEnv(const util::json::Value& node, std::vector<std::string>& path, util::json::Value& out,
              const EnvLookup& env);

}  // namespace ostrel::app::config
