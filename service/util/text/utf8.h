// UTF-8 decoding and encoding shared by the JSON codec, the script bridge and the quoting helpers.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ostrel::util::text {

struct Rune {
  char32_t cp;   // U+FFFD when width is 0
  size_t width;  // bytes taken from the input, 0 for an invalid sequence
};

// The code point starting at s[i] (i < s.size()), like Go's utf8.DecodeRune: overlong forms,
// code points past U+10FFFF and truncated sequences are invalid. Encoded surrogates are invalid
// too unless allowSurrogates is set (Duktape keeps lone surrogates as 3-byte sequences).
Rune DecodeRune(std::string_view s, size_t i, bool allowSurrogates = false);

// Appends cp encoded as UTF-8; cp must be at most U+10FFFF.
void AppendUtf8(std::string& out, char32_t cp);

}  // namespace ostrel::util::text
