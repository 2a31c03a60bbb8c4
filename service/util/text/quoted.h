// The one walk over a text that every double-quoted form of the service takes (Go's %q, the JSON
// encoder, render's payload lines): the text between double quotes, the quote and the backslash
// behind a backslash, \n, \r and \t by their short escapes, and everything past ASCII decoded as
// UTF-8 one code point at a time. What else a form escapes, and how, is its style's:
//
//   struct Style {
//     // Whether an ASCII byte other than those five is escaped, and its escape.
//     static bool EscapesAscii(unsigned char c);
//     static void AppendAsciiEscape(std::string& out, unsigned char c);
//     // A byte that is not part of well-formed UTF-8 (overlong, surrogate, cut short, too large).
//     static void AppendInvalidByte(std::string& out, unsigned char c);
//     // A well-formed code point past ASCII, and its bytes.
//     static void AppendRune(std::string& out, char32_t cp, std::string_view bytes);
//   };
//
// Thread-safety: a pure function.
#pragma once

#include <string>
#include <string_view>

#include "service/util/text/utf8.h"

namespace ostrel::util::text {

template <class Style>
void AppendQuotedWith(std::string& out, std::string_view s) {
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const Rune r = DecodeRune(s, i);
      if (r.width == 0) {
        Style::AppendInvalidByte(out, c);
        ++i;
      } else {
        Style::AppendRune(out, r.cp, s.substr(i, r.width));
        i += r.width;
      }
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (Style::EscapesAscii(c)) {
          Style::AppendAsciiEscape(out, c);
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
}

}  // namespace ostrel::util::text
