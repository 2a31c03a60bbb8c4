// Variable path lookup on a job's variables document (compact JSON text).
//
// A path is split at every "." into components; each component selects the member of the current
// object whose key is exactly the component, or, on a list, the element at that decimal index.
// The lookup scans the document text and never builds a tree, so it is cheap enough to run once
// per template. All functions are pure and safe to call from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "service/util/json/json.h"

namespace ostrel::flow {

enum class Kind { Null, False, True, Number, String, JSON };

// The value a path reached.
struct LookupResult {
  Kind kind = Kind::Null;
  std::string raw;  // the value's JSON text, exactly as written in the document
  std::string str;  // Kind::String: the decoded text
  double num = 0;   // Kind::Number: the value as a double

  // How the value prints into text: "" for null, integer literals as written, other numbers in
  // plain decimal (no exponent), strings unquoted, objects and lists as their raw JSON.
  std::string TextForm() const;
  // The value with its type: numbers become doubles (integers beyond 2^53 keep their digits, as
  // util::json::Unmarshal keeps them), objects maps, lists lists.
  util::json::Value TypedForm() const;

  // A string result (raw is its JSON form).
  static LookupResult FromString(std::string text);
};

// Looks path up in document; nullopt when some component selects nothing (a null member is found)
// or the document is not JSON.
std::optional<LookupResult> LookupPath(std::string_view document, std::string_view path);

// d in plain decimal notation with the fewest digits that read back to d: 1e21 -> "1" and 21
// zeros, 1e-7 -> "0.0000001". NaN and infinities print as "NaN", "+Inf", "-Inf".
std::string FormatPlainDecimal(double d);

}  // namespace ostrel::flow
