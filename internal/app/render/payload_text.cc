#include "internal/app/render/payload_text.h"

#include "service/util/text/hex.h"
#include "service/util/text/quoted.h"

namespace ostrel::app::render {
namespace {

// Every byte that could be read two ways, or not at all, is written as \xNN.
struct PayloadQuoting {
  static bool EscapesAscii(unsigned char c) { return c < 0x20 || c == 0x7f; }
  static void AppendAsciiEscape(std::string& out, unsigned char c) {
    out += "\\x";
    util::text::AppendHex(out, c, 2);
  }
  static void AppendInvalidByte(std::string& out, unsigned char c) { AppendAsciiEscape(out, c); }
  static void AppendRune(std::string& out, char32_t, std::string_view bytes) { out.append(bytes); }
};

}  // namespace

std::string QuotedBytes(std::string_view bytes) {
  std::string out;
  util::text::AppendQuotedWith<PayloadQuoting>(out, bytes);
  return out;
}

}  // namespace ostrel::app::render
