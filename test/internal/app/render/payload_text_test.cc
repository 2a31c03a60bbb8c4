// The text form of payload bytes: each row is a byte string and the one text it must print as, so
// that two different payloads never print alike.
#include "internal/app/render/payload_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using ostrel::app::render::QuotedBytes;

TEST(QuotedBytes, EveryByteReadsBackUnambiguously) {
  const struct {
    std::string bytes;
    std::string shown;
  } cases[] = {
      {"", R"("")"},
      {"hello", R"("hello")"},
      {"map[t:21.5]", R"("map[t:21.5]")"},
      {R"(say "hi" \ bye)", R"("say \"hi\" \\ bye")"},
      {"a\nb\rc\td", R"("a\nb\rc\td")"},
      {std::string("nul\0end", 7), R"("nul\x00end")"},
      {"\x1b[0m\x7f", R"("\x1b[0m\x7f")"},
      {"21.5 °C, 温度", R"("21.5 °C, 温度")"},
      {"\xff\xfe", R"("\xff\xfe")"},                  // never UTF-8
      {"\xc3", R"("\xc3")"},                          // a sequence cut short
      {"\xc0\xaf", R"("\xc0\xaf")"},                  // an overlong form of '/'
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},          // a surrogate
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},   // four bytes, kept
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // above U+10FFFF
  };
  for (const auto& c : cases) EXPECT_EQ(QuotedBytes(c.bytes), c.shown) << c.shown;
}

}  // namespace
