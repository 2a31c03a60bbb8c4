/*
 * Checks the text encoders against fixed expected strings: quoting, Base64, hex digits and UTF-8.
 * The two UTF-8 functions are also run against each other, so what AppendUtf8 writes must be read
 * back whole by DecodeRune.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "service/util/text/base64.h"
#include "service/util/text/hex.h"
#include "service/util/text/quote.h"
#include "service/util/text/utf8.h"

namespace ostrel::util::text {
namespace {

// Printable text stays as it is, even outside ASCII. A control byte without a short escape and a
// byte that is not valid UTF-8 both become \x with two digits.
TEST(Quote, EscapesAsGoDoes) {
  EXPECT_EQ(Quote("/tmp/a b"), "\"/tmp/a b\"");
  EXPECT_EQ(Quote("q\"\\\n\t\x01"), "\"q\\\"\\\\\\n\\t\\x01\"");
  EXPECT_EQ(Quote("目录"), "\"目录\"");
  EXPECT_EQ(Quote("\xff"), "\"\\xff\"");
  // The other short escapes, DEL, and code points that are not printable, in both wide forms.
  EXPECT_EQ(Quote("\a\b\f\r\v\x7f"), R"("\a\b\f\r\v\x7f")");
  EXPECT_EQ(Quote("a\u200bb\U000E0001"), R"("a\u200bb\U000e0001")");
}

// RFC 4648's vectors (each padding case), RFC 7617's credentials, and bytes whose top bits are set.
TEST(Base64, RfcVectorsAndHighBytes) {
  const struct {
    std::string_view in, out;
  } cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"Aladdin:open sesame", "QWxhZGRpbjpvcGVuIHNlc2FtZQ=="},
      {std::string_view("\xff\xfe\x00\x80\x3f", 5), "//4AgD8="},
  };
  for (const auto& c : cases) EXPECT_EQ(Base64(c.in), c.out) << c.in;
}

TEST(Hex, DigitsAndBytes) {
  std::string out;
  // The last number is the width: 0x3C at width 4 is padded to 003c. Calls add to what the string
  // already holds.
  AppendHex(out, 0xAB, 2);
  AppendHex(out, 0x3C, 4);
  AppendHex(out, 0x2F, 2, HexCase::kUpper);
  EXPECT_EQ(out, "ab003c2F");
  const unsigned char bytes[] = {0x00, 0x0f, 0xf0, 0xff};
  EXPECT_EQ(HexBytes({bytes, sizeof bytes}), "000ff0ff");
}

// Malformed input yields U+FFFD with width 0, so a caller can tell it from a real U+FFFD in the
// text. An overlong form has to be refused because it hides another character: C0 AF would
// otherwise decode to 0x2F, a slash.
TEST(DecodeRune, AcceptsOnlyWellFormedSequences) {
  struct Case {
    std::string_view in;
    bool allowSurrogates;
    char32_t cp;
    size_t width;
  };
  const Case cases[] = {
      {"a", false, 'a', 1},
      {"\xc3\xa9", false, 0xE9, 2},
      {"\xe2\x82\xac", false, 0x20AC, 3},
      {"\xf0\x9f\x98\x80", false, 0x1F600, 4},
      {"\xf4\x8f\xbf\xbf", false, 0x10FFFF, 4},
      {"\xc0\xaf", false, 0xFFFD, 0},          // overlong
      {"\xe0\x80\xaf", false, 0xFFFD, 0},      // overlong
      {"\xf0\x80\x80\xaf", false, 0xFFFD, 0},  // overlong
      {"\xf4\x90\x80\x80", false, 0xFFFD, 0},  // past U+10FFFF
      {"\xe4\xb8", false, 0xFFFD, 0},          // truncated
      {"\x80", false, 0xFFFD, 0},              // lone continuation byte
      {"\xed\xa0\x80", false, 0xFFFD, 0},      // surrogate
      {"\xed\xa0\x80", true, 0xD800, 3},
  };
  for (const auto& c : cases) {
    const Rune r = DecodeRune(c.in, 0, c.allowSurrogates);
    EXPECT_EQ(r.width, c.width) << c.in;
    EXPECT_EQ(static_cast<uint32_t>(r.cp), static_cast<uint32_t>(c.cp)) << c.in;
  }
}

TEST(AppendUtf8, RoundTripsThroughDecodeRune) {
  // The values sit on both sides of each change in length: 0x7F takes one byte and 0x80 two, 0x7FF
  // two and 0x800 three, 0xFFFF three and 0x10000 four.
  for (const char32_t cp :
       {U'\0', U'a', U'\x7f', U'\x80', U'\x7ff', U'\x800', U'\xffff', U'\x10000', U'\x10ffff'}) {
    std::string s;
    AppendUtf8(s, cp);
    const Rune r = DecodeRune(s, 0);
    EXPECT_EQ(r.width, s.size());
    EXPECT_EQ(static_cast<uint32_t>(r.cp), static_cast<uint32_t>(cp));
  }
}

}  // namespace
}  // namespace ostrel::util::text
