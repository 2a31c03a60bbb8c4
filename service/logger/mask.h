// The masking of secrets in a job's texts (debug lines, fail messages): password members and
// resolved secret values become "***". Two other masks keep the forms their texts have always
// shown, each fixed by what it hides: a password written in a URL becomes "xxxxx", as Go's
// url.URL.Redacted writes it (util::text::MaskURL, which this unit applies to URLs too), and a set
// password in the configuration printout becomes "******" (app::config::PrintWithJSON).
//
// Thread-safety: free functions without shared state.
#pragma once

#include <string>
#include <vector>

#include "service/util/json/json.h"

namespace ostrel::logger {

// The debug-line form of a value: every member named "password" (any depth, any case) replaced
// by "***", and every password written in a URL (scheme://user:pass@host) masked as in error texts
// (util::text::MaskURLsIn); in a string that is not JSON (a configuration that breaks off),
// everything after a quoted "password" key becomes "***".
util::json::Value MaskSecrets(const util::json::Value& v);

// text with every occurrence of each of values (a job's resolved secrets), and of its JSON-escaped
// form, replaced by "***"; a longer value goes first, so one that holds another is masked whole.
// For any text of a job that leaves the process: a secret may sit in a URL an error echoes.
std::string MaskValues(std::string text, const std::vector<std::string>& values);

}  // namespace ostrel::logger
