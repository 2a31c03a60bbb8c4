#include "service/util/text/strings.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace ostrel::util::text {
namespace {

TEST(ReplaceAll, ReplacesFromTheLeftWithoutOverlaps) {
  struct Case {
    std::string_view s, from, to, want;
  };
  const Case cases[] = {
      {"", "a", "b", ""},
      {"abc", "x", "y", "abc"},
      {"${a}-${a}", "${a}", "c[\"a\"]", "c[\"a\"]-c[\"a\"]"},
      {"aaa", "aa", "b", "ba"},
      {"a@#$b@#$", "@#$", "$", "a$b$"},
      {"xyx", "x", "", "y"},
      {"ab", "ab", "abab", "abab"},  // the replacement is not scanned again
  };
  for (const Case& c : cases) EXPECT_EQ(ReplaceAll(c.s, c.from, c.to), c.want) << c.s;
}

TEST(EqualFold, IgnoresTheCaseOfAsciiLettersOnly) {
  struct Case {
    std::string_view a, b;
    bool want;
  };
  const Case cases[] = {
      {"", "", true},
      {"Content-Type", "content-type", true},
      {"PASSWORD", "password", true},
      {"cluster", "CLUSTER", true},
      {"password", "passwords", false},
      {"[", "{", false},                // 0x5B and 0x7B differ by the case bit but are no letters
      {"@", "`", false},                // likewise 0x40 and 0x60
      {"\xc3\x89", "\xc3\xa9", false},  // É and é: not ASCII
  };
  for (const Case& c : cases) EXPECT_EQ(EqualFold(c.a, c.b), c.want) << c.a << " " << c.b;
}

TEST(AsciiCase, ChangesOnlyAsciiLetters) {
  EXPECT_EQ(AsciiLower("MQTT+SSL://Host-1_[Z]@"), "mqtt+ssl://host-1_[z]@");
  EXPECT_EQ(AsciiUpper("log.level_x{a}`"), "LOG.LEVEL_X{A}`");
  EXPECT_EQ(AsciiUpper("\xc3\xa9"), "\xc3\xa9");
  EXPECT_EQ(AsciiLower('Q'), 'q');
  EXPECT_EQ(AsciiUpper('-'), '-');
}

}  // namespace
}  // namespace ostrel::util::text
