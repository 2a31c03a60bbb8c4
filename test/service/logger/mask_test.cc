/*
 * Table tests for two ways of hiding secrets. MaskSecrets works on a parsed JSON value and finds
 * secrets by their place: under a password key, or as the password part of a URL, including inside
 * strings that hold JSON themselves. MaskValues works on plain text and replaces values the caller
 * already knows.
 */
#include "service/logger/mask.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace ostrel::logger {
namespace {

TEST(MaskSecrets, Values) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"password":"x","PASSWORD":7,"a":[{"password":{"k":1}}]})",
       R"({"password":"***","PASSWORD":"***","a":[{"password":"***"}]})"},
      {R"({"password":"","p":null})", R"({"password":"","p":null})"},
      {R"(["mqtt://u:p@h:1","http://h/x@y","ws://only@h","a tcp://u:secret@h b tcp://v:w@g"])",
       R"(["mqtt://u:xxxxx@h:1","http://h/x@y","ws://only@h","a tcp://u:xxxxx@h b tcp://v:xxxxx@g"])"},
      {R"({"h":"{\"password\":\"x\",\"u\":\"tcp://a:b@c\"}"})",
       R"({"h":"{\"password\":\"***\",\"u\":\"tcp://a:xxxxx@c\"}"})"},
      // Text that does not parse loses whatever follows a password key.
      {R"({"h":"{\"u\":1,\"PassWord\" : \"x\",\"v\":2"})", R"({"h":"{\"u\":1,\"PassWord\" :***"})"},
      {R"({"h":"{\\\"password\\\":\\\"x\\\"}"})", R"({"h":"{\\\"password\\\":***"})"},
      {R"({"h":"password: x, \"password\""})", R"({"h":"password: x, \"password\""})"},
      // JSON text without secrets keeps its own spelling.
      {R"({"t":"{\"b\":1, \"a\":\"<\"}"})", R"({"t":"{\"b\":1, \"a\":\"<\"}"})"},
  };
  for (const auto& [in, want] : cases) {
    util::json::Value v;
    ASSERT_FALSE(util::json::Unmarshal(in, v));
    util::json::Value w;
    ASSERT_FALSE(util::json::Unmarshal(want, w));
    // Comparing parsed values ignores key order and spacing of the outer document, but a string
    // inside it must match exactly.
    EXPECT_EQ(MaskSecrets(v), w) << in;
  }
}

// The order of the values must not matter: replacing "abc" first would turn "abcdef" into
// "***def". An empty value is skipped, since it would match everywhere.
TEST(MaskValues, EveryOccurrenceAndItsEscapedForm) {
  struct Case {
    std::string text;
    std::vector<std::string> values;
    std::string want;
  };
  const Case cases[] = {
      {"tcp://alice:pw1@h:1 pw1", {"pw1", "alice"}, "tcp://***:***@h:1 ***"},
      // The longer value first: one that holds another is not left half shown.
      {"abcdef abc", {"abc", "abcdef"}, "*** ***"},
      {R"({"p":"a\"b"} a"b)", {"a\"b"}, R"({"p":"***"} ***)"},
      {"nothing here", {"", "zz"}, "nothing here"},
      {"x", {}, "x"},
  };
  for (const Case& c : cases) EXPECT_EQ(MaskValues(c.text, c.values), c.want) << c.text;
}

}  // namespace
}  // namespace ostrel::logger
