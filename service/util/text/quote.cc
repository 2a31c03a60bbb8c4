#include "service/util/text/quote.h"

#include <cstdint>

#include "service/util/text/hex.h"
#include "service/util/text/quoted.h"

namespace ostrel::util::text {

// Controls, the other spaces and separators, format characters, private use and noncharacters are
// not printable. Code points not yet assigned are taken as printable (no Unicode tables here); they
// do not occur in practice.
bool IsPrint(char32_t r) {
  struct Range {
    char32_t lo, hi;
  };
  static constexpr Range kNotPrintable[] = {
      {0x0000, 0x001F},   {0x007F, 0x00A0},   {0x00AD, 0x00AD},   {0x0600, 0x0605},
      {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},
      {0x08E2, 0x08E2},   {0x1680, 0x1680},   {0x180E, 0x180E},   {0x2000, 0x200F},
      {0x2028, 0x202F},   {0x205F, 0x2064},   {0x2066, 0x206F},   {0x3000, 0x3000},
      {0xD800, 0xF8FF},   {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},   {0xFFF0, 0xFFFB},
      {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3},
      {0x1D173, 0x1D17A}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF},
  };
  if ((r & 0xFFFE) == 0xFFFE) return false;
  for (const Range& range : kNotPrintable) {
    if (r >= range.lo && r <= range.hi) return false;
  }
  return true;
}

namespace {

// Go's short escapes of control characters; nullptr for the others.
const char* ShortEscape(unsigned char c) {
  switch (c) {
    case '\a':
      return "\\a";
    case '\b':
      return "\\b";
    case '\f':
      return "\\f";
    case '\v':
      return "\\v";
    default:
      return nullptr;
  }
}

void AppendByteEscape(std::string& out, unsigned char c) {
  out += "\\x";
  AppendHex(out, c, 2);
}

// strconv.Quote: the control bytes by their short escapes or as \xHH, code points that are not
// printable as \uHHHH or \UHHHHHHHH.
struct GoQuoting {
  static bool EscapesAscii(unsigned char c) { return c < ' ' || c == 0x7F; }
  static void AppendAsciiEscape(std::string& out, unsigned char c) {
    if (const char* escape = ShortEscape(c)) {
      out += escape;
    } else {
      AppendByteEscape(out, c);
    }
  }
  static void AppendInvalidByte(std::string& out, unsigned char c) { AppendByteEscape(out, c); }
  static void AppendRune(std::string& out, char32_t cp, std::string_view bytes) {
    if (IsPrint(cp)) {
      out.append(bytes);
    } else if (cp < 0x10000) {
      out += "\\u";
      AppendHex(out, cp, 4);
    } else {
      out += "\\U";
      AppendHex(out, cp, 8);
    }
  }
};

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendQuotedWith<GoQuoting>(out, s);
  return out;
}

}  // namespace ostrel::util::text
