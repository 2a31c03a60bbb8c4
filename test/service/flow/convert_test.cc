// Conversion of a whole task configuration: the walk, "@#$" in keys and text, and the error that
// names the failing string.
#include "service/flow/convert.h"

#include <gtest/gtest.h>

#include <string>

namespace ostrel::flow {
namespace {

constexpr std::string_view kDoc =
    R"({"dollar":"@#$1","k":"kv","n":5,"o":{"a":1},"self":"${k}","x":5,"y":"k"})";

util::json::Value Parsed(std::string_view text) {
  util::json::Value v;
  EXPECT_FALSE(util::json::Unmarshal(text, v)) << text;
  return v;
}

TEST(ConvertVariable, Values) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"a":"${x}","b":[1,"${y}",true]})", R"({"a":5,"b":[1,"k",true]})"},
      {R"({"@#$set":{"v":"@#$1"}})", R"({"$set":{"v":"$1"}})"},
      {R"({"a@#$@#$b":1})", R"({"a$$b":1})"},
      {R"({"${x}":"${x}"})", R"({"${x}":5})"},
      {R"({"deep":[[{"@#$k":["${o}","n=${n}"]}]]})", R"({"deep":[[{"$k":[{"a":1},"n=5"]}]]})"},
      {R"("@#${x}")", R"("@#5")"},
      {R"("${dollar}")", R"("$1")"},
      {R"("a ${dollar} b")", R"("a $1 b")"},
      {"{}", "{}"},
      {"[]", "[]"},
      {"3.5", "3.5"},
      {"true", "true"},
      {"false", "false"},
      {"null", "null"},
      {R"("")", R"("")"},
  };
  for (const auto& [in, want] : cases) {
    Result<util::json::Value> r =
        ConvertVariable(JobScope::Of(Context::Background(), kDoc, nullptr), Parsed(in));
    ASSERT_TRUE(r.ok()) << in << ": " << r.error().Text();
    EXPECT_EQ(*r, Parsed(want)) << in;
  }
}

TEST(ConvertVariable, WholeStringTemplateKeepsTheNumberType) {
  Result<util::json::Value> r = ConvertVariable(JobScope::Of(Context::Background(), kDoc, nullptr),
                                                Parsed(R"({"a":"${x}"})"));
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE((*r)["a"].is_number());
}

TEST(ConvertVariable, ErrorNamesTheStringOnceAndStopsTheWalk) {
  // The second map fails; the first has already been converted in place, the rest is untouched.
  util::json::Value config = Parsed(R"([{"a":"${k}"},{"b":"pre ${nope}"},{"c":"${k}"}])");
  Error err = ConvertVariableInPlace(JobScope::Of(Context::Background(), kDoc, nullptr), config);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "替换模版[pre ${nope}]数据错误,变量值[nope]不存在或格式不正确");
  EXPECT_EQ(config[0]["a"], "kv");
  EXPECT_EQ(config[2]["c"], "${k}");
}

TEST(ConvertVariable, KeysThatCollideAfterTheRewriteKeepOneEntry) {
  // Which value survives is open; the entry must exist once and be converted once.
  Result<util::json::Value> r = ConvertVariable(JobScope::Of(Context::Background(), kDoc, nullptr),
                                                Parsed(R"({"a$b":"${self}","a@#$b":"${self}"})"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, Parsed(R"({"a$b":"${k}"})"));
}

// Text of depth nested lists around inner.
std::string Nested(int depth, std::string_view inner) {
  return std::string(static_cast<size_t>(depth), '[') + std::string(inner) +
         std::string(static_cast<size_t>(depth), ']');
}

TEST(ConvertVariable, ResultsNestedBeyondTheBoundFail) {
  // A whole-string template puts its value where the string was: its depth adds to the depth of
  // the string's place.
  const std::string doc = R"({"o":)" + Nested(200, "1") + "}";
  Result<util::json::Value> fits = ConvertVariable(
      JobScope::Of(Context::Background(), doc, nullptr), Parsed(Nested(800, R"("${o}")")));
  ASSERT_TRUE(fits.ok()) << fits.error().Text();
  EXPECT_EQ(*util::json::Marshal(*fits), Nested(1000, "1"));

  Result<util::json::Value> deep = ConvertVariable(
      JobScope::Of(Context::Background(), doc, nullptr), Parsed(Nested(801, R"("${o}")")));
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error().Text(),
            "替换模版[${o}]数据错误,json: value nested deeper than 1000 levels");

  // A value built deeper than any text could give is refused, not walked.
  util::json::Value built = "${o}";
  for (int i = 0; i < 200000; ++i) {
    util::json::Value outer = util::json::Value::array();
    outer.push_back(std::move(built));
    built = std::move(outer);
  }
  Result<util::json::Value> refused =
      ConvertVariable(JobScope::Of(Context::Background(), doc, nullptr), std::move(built));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Text(), "json: value nested deeper than 1000 levels");
}

}  // namespace
}  // namespace ostrel::flow
