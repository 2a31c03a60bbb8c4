// Template substitution of one string: whole-string templates keep their type, templates inside
// text print their text form, and the errors that end a substitution.
#include <gtest/gtest.h>

#include <string>

#include "service/flow/template.h"

namespace ostrel::flow {
namespace {

constexpr std::string_view kDoc =
    R"({"b":true,"e":"","f":1.5,"l":[1,"x"],"n":5,"o":{"a":1,"k":"v"},"s":"abc","small":1e-7,)"
    R"("t":1e+21,"z":null,"a":1,"bx":"x","self":"${n}","#$time":"job's own time"})";

Result<util::json::Value> Parse(std::string_view s) {
  return TemplateParse(JobScope::Of(Context::Background(), kDoc, nullptr), s);
}

TEST(TemplateParse, WorkedExamples) {
  const std::pair<std::string, util::json::Value> cases[] = {
      {"${n}", 5.0},
      {"n=${n}", "n=5"},
      {"{{f}}", 1.5},
      {"${s}", "abc"},
      {"[${s}]", "[abc]"},
      {"${b}", true},
      {"b:${b}", "b:true"},
      {"${z}", nullptr},
      {"z=${z}", "z="},
      {"${o}", util::json::Value{{"a", 1.0}, {"k", "v"}}},
      {"o=${o}", R"(o={"a":1,"k":"v"})"},
      {"${o.k} and {{l.1}}", "v and x"},
      {"${n}${n}", "55"},
      {"${n}{{n}}", "55"},
      {" ${n}", " 5"},
      {"plain text", "plain text"},
      {"", ""},
      {"${l}", util::json::Value::array({1.0, "x"})},
      {"t=${t}", "t=1000000000000000000000"},
      {"v=${small}", "v=0.0000001"},
      {"${e}", ""},
      {"[${e}]", "[]"},
      {"${a}${bx}", "1x"},
      {"${n\n}", "${n\n}"},
      {"${\nn}", "${\nn}"},
      {"${}", "${}"},
      // A template's value is not substituted again.
      {"${self}", "${n}"},
      // A variable in the document hides the time variable of the same name.
      {"${#$time}", "job's own time"},
  };
  for (const auto& [in, want] : cases) {
    Result<util::json::Value> r = Parse(in);
    ASSERT_TRUE(r.ok()) << in << ": " << r.error().Text();
    EXPECT_EQ(*r, want) << in;
    if (want.is_number()) {
      EXPECT_TRUE(r->is_number_float()) << in;
    }
  }
}

TEST(TemplateParse, MissingVariables) {
  const std::pair<std::string, std::string> cases[] = {
      {"${missing}", "变量值[missing]不存在或格式不正确"},
      {"${ n }", "变量值[ n ]不存在或格式不正确"},
      {"a ${n} b {{nope}}", "变量值[nope]不存在或格式不正确"},
      {"${o.k.z}", "变量值[o.k.z]不存在或格式不正确"},
  };
  for (const auto& [in, text] : cases) {
    Result<util::json::Value> r = Parse(in);
    ASSERT_FALSE(r.ok()) << in;
    EXPECT_EQ(r.error().Text(), text);
  }
}

TEST(TemplateParse, GetVariableValPrefersTheDocument) {
  // Present names come from the document, "#$" or not; absent ones without "#$" are errors.
  Result<LookupResult> own =
      GetVariableVal(JobScope::Of(Context::Background(), kDoc, nullptr), "#$time");
  ASSERT_TRUE(own.ok());
  EXPECT_EQ(own->str, "job's own time");
  Result<LookupResult> none =
      GetVariableVal(JobScope::Of(Context::Background(), kDoc, nullptr), "time");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Text(), "变量值[time]不存在或格式不正确");
  // "#$" makes an absent name an extra variable (here a malformed time variable).
  Result<LookupResult> extra =
      GetVariableVal(JobScope::Of(Context::Background(), kDoc, nullptr), "#$timex");
  ASSERT_FALSE(extra.ok());
  EXPECT_EQ(extra.error().Text(), "系统时间变量格式不正确");
}

TEST(TemplateParse, ScriptTemplates) {
  const std::string doc = R"({"d":"2021-12-01","f":1.5,"n":5,"s":"abc","o":{"k":"v"}})";
  const auto parse = [&](std::string_view s) {
    return TemplateParse(JobScope::Of(Context::Background(), doc, nullptr), s);
  };
  struct Case {
    std::string in;
    util::json::Value want;
  };
  const Case cases[] = {
      {"<js>${n} + 1</js>", int64_t{6}},
      {"{#{{f}} * 2#}", int64_t{3}},
      {"<js>${s}.toUpperCase()</js>", "ABC"},
      {"<js>moment(${d}).add(1, 'days').format('YYYY-MM-DD')</js>", "2021-12-02"},
      {"v=<js>${n} + 1</js>, then ${s}", "v=6, then abc"},
      {"<js>1 + 1</js>", "1 + 1"},
      {"<js>${o}.k</js>", "v"},
      // Evaluated once per distinct text, each result put into the text.
      {"<js>${n} * 2</js>/<js>${n} * 2</js>/{#${n} - 1#}", "10/10/4"},
      // A script result that holds a template is substituted in the variable stage.
      {"<js>${n} > 1 ? '$' + '{s}' : ''</js>!", "abc!"},
  };
  for (const Case& c : cases) {
    Result<util::json::Value> r = parse(c.in);
    ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().Text();
    EXPECT_EQ(*r, c.want) << c.in;
    if (c.want.is_number_integer()) {
      EXPECT_TRUE(r->is_number_integer()) << c.in;
    }
  }
  // Script templates are found before variable templates, over the whole string.
  Result<util::json::Value> r = parse("${#$time} and {#${n}#}");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Text().starts_with("脚本执行错误,")) << r.error().Text();
}

}  // namespace
}  // namespace ostrel::flow
