// Small string helpers shared across the tree: substring replacement and ASCII case rules.
// Pure functions, safe from any thread. The case rules touch ASCII letters only, whatever the
// locale: they serve protocol names (header names, schemes, commands, settings keys).
#pragma once

#include <string>
#include <string_view>

namespace ostrel::util::text {

// Every occurrence of from (not empty) in s replaced by to, scanning from the left without
// overlaps.
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to);

// True when a and b differ at most in the case of ASCII letters.
bool EqualFold(std::string_view a, std::string_view b);

// c, or s, with ASCII letters in lower (upper) case; other bytes as they are.
constexpr char AsciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
constexpr char AsciiUpper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}
std::string AsciiLower(std::string_view s);
std::string AsciiUpper(std::string_view s);

}  // namespace ostrel::util::text
