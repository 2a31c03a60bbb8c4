// The text of a configuration file as a tree: JSON, YAML (plain scalars resolved as YAML 1.2's
// core schema does) or TOML (dates and times kept as their text). Internal to the loader.
//
// Thread-safety: pure functions; thread-safe.
#pragma once

#include <string>

#include "service/errors/result.h"
#include "service/util/json/json.h"

namespace ostrel::app::config {

// The map that text holds in format ("json", "yaml"/"yml", anything else is read as TOML); an
// empty document is an empty map, any other top level than a map an error. Lists and maps nest at
// most util::json::kMaxDepth levels (yaml-cpp's own bound is lower). Errors carry the parser's
// text ("yaml: line ...", "toml: ...").
Result<util::json::Value> ParseTree(const std::string& format, const std::string& text);

// v with every map key in lower case, at every level.
util::json::Value LowerKeys(const util::json::Value& v);

}  // namespace ostrel::app::config
