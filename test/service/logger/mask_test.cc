#include "service/logger/mask.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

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
    EXPECT_EQ(MaskSecrets(v), w) << in;
  }
}

}  // namespace
}  // namespace ostrel::logger
