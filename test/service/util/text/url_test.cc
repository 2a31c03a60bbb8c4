/*
 * Checks how URLs are cut up and how their passwords are masked before they are shown. MaskURL
 * takes its whole input as one URL, with or without a scheme, while MaskURLsIn searches running
 * text and needs a "://" to recognise one.
 */
#include "service/util/text/url.h"

#include <gtest/gtest.h>

#include <string_view>
#include <utility>

namespace ostrel::util::text {
namespace {

// The authority ends at the first slash, question mark or hash. Without a scheme it starts at the
// first character.
TEST(URLAuthority, RunsFromTheSchemeToThePath) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"tcp://u:p@h:1883/x", "u:p@h:1883"},
      {"h:1883", "h:1883"},
      {"ssl://h?q#f", "h"},
      {"tcp://", ""},
      {"", ""},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(URLAuthority(url), want) << url;
}

// The last @ before the path ends the password, so "p@ss" is hidden whole, and an @ in the path
// does not count. The mask is five x whatever the length, even for an empty password.
TEST(MaskURL, HidesThePasswordOfTheUserInformation) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"tcp://u:secret@h:1883", "tcp://u:xxxxx@h:1883"},
      {"u:secret@h:1883", "u:xxxxx@h:1883"},
      {"tcp://u:p@ss@h/x@y", "tcp://u:xxxxx@h/x@y"},
      {"tcp://u:@h", "tcp://u:xxxxx@h"},
      {"tcp://u:p w@h", "tcp://u:xxxxx@h"},  // one URL: white space does not end it
      {"tcp://u@h:1883", "tcp://u@h:1883"},
      {"tcp://h:1883/a:b@c", "tcp://h:1883/a:b@c"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(MaskURL(in), want) << in;
}

// Here white space and quotes end a URL, and a further "://" starts another.
TEST(MaskURLsIn, HidesThePasswordOfEveryURLInAText) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"mqtt://u:p@h:1", "mqtt://u:xxxxx@h:1"},
      {"a tcp://u:secret@h b tcp://v:w@g", "a tcp://u:xxxxx@h b tcp://v:xxxxx@g"},
      {R"({"u":"tcp://a:b@c","v":'ws://d:e@f'})",
       R"({"u":"tcp://a:xxxxx@c","v":'ws://d:xxxxx@f'})"},
      {"x://a://u:p@h", "x://a://u:xxxxx@h"},
      {"tcp://u:p@h://v:q@g", "tcp://u:xxxxx@h://v:xxxxx@g"},
      {"http://h/x@y", "http://h/x@y"},
      {"ws://only@h", "ws://only@h"},
      {"u:p@h without a scheme", "u:p@h without a scheme"},
      {"password: x", "password: x"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(MaskURLsIn(in), want) << in;
}

}  // namespace
}  // namespace ostrel::util::text
