// Hexadecimal digits: one table for every encoder of the service (escapes, digests, ids).
//
// Thread-safety: free functions without shared state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ostrel::util::text {

enum class HexCase { kLower, kUpper };

// Appends the `digits` lowest hexadecimal digits of v, the most significant first.
void AppendHex(std::string& out, uint32_t v, int digits, HexCase letters = HexCase::kLower);

// Every byte of bytes as two lower-case digits.
std::string HexBytes(std::basic_string_view<unsigned char> bytes);

}  // namespace ostrel::util::text
