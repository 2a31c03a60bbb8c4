#include "service/util/text/hex.h"

namespace ostrel::util::text {
namespace {

constexpr std::string_view kLowerDigits = "0123456789abcdef";
constexpr std::string_view kUpperDigits = "0123456789ABCDEF";

}  // namespace

void AppendHex(std::string& out, uint32_t v, int digits, HexCase letters) {
  const std::string_view table = letters == HexCase::kUpper ? kUpperDigits : kLowerDigits;
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += table[(v >> shift) & 0xF];
}

std::string HexBytes(std::basic_string_view<unsigned char> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const unsigned char b : bytes) AppendHex(out, b, 2);
  return out;
}

}  // namespace ostrel::util::text
