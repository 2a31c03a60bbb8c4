// TemplateScript: parameters from variable templates, the worked examples, and the way script
// templates meet template substitution.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "service/flow/template.h"
#include "service/flow/template_script.h"
#include "test/support/process.h"

namespace ostrel::flow {
namespace {

using ::testing::StartsWith;

constexpr const char* kVariables =
    R"({"d":"2021-12-01","f":1.5,"n":5,"o":{"a":1,"k":"v"},"q\"x":1,"s":"abc","z":null})";

Result<script::ScriptValue> Script(std::string_view script) {
  return TemplateScript(JobScope::Of(Context::Background(), kVariables, nullptr), script);
}

TEST(TemplateScriptTest, WorkedExamples) {
  const struct {
    const char* script;
    util::json::Value typed;
    const char* text;
  } cases[] = {
      {"${n} + 1", util::json::Value(int64_t{6}), "6"},
      {"{{f}} * 2", util::json::Value(int64_t{3}), "3"},
      {"${s}.toUpperCase()", util::json::Value("ABC"), "ABC"},
      {"moment(${d}).add(1, 'days').format('YYYY-MM-DD')", util::json::Value("2021-12-02"),
       "2021-12-02"},
      {"_.max([${n}, 9])", util::json::Value(int64_t{9}), "9"},
      {"${o}.k + {{o}}.a", util::json::Value("v1"), "v1"},
      {"${n} + {{n}} + ${n}", util::json::Value(int64_t{15}), "15"},
      {"${z} === null", util::json::Value(true), "true"},
      // No variable: the text itself, never run.
      {"1 + 1", util::json::Value("1 + 1"), "1 + 1"},
      {"moment().format()", util::json::Value("moment().format()"), "moment().format()"},
      {"while (true) {}", util::json::Value("while (true) {}"), "while (true) {}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto r = Script(c.script);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(r->typed, c.typed);
    EXPECT_EQ(r->typed.type(), c.typed.type());
    EXPECT_EQ(r->text, c.text);
  }
}

TEST(TemplateScriptTest, Failures) {
  const struct {
    const char* script;
    const char* error;
    bool exact;
  } cases[] = {
      {"${missing} + 1", "变量值[missing]不存在或格式不正确", true},
      {"${n}.toUpperCase()", "脚本函数执行错误,TypeError", false},
      {"${n} +", "脚本执行错误,SyntaxError", false},
      // The name goes between the quotes unescaped: a quote in it breaks the script.
      {"${q\"x} + 1", "脚本执行错误,SyntaxError", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto r = Script(c.script);
    ASSERT_FALSE(r.ok());
    if (c.exact) {
      EXPECT_EQ(r.error().Text(), c.error);
    } else {
      EXPECT_THAT(r.error().Text(), StartsWith(c.error));
    }
  }
}

TEST(TemplateScriptTest, TracesTheRewrittenScriptAndItsParameters) {
  const std::string dir = testing::MakeTempDir("ostrel-script");
  const std::string path = dir + "/stdout";
  std::fflush(stdout);
  const int saved = dup(1);
  const int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  dup2(file, 1);
  close(file);
  auto r = Script("${n} + {{s}}");
  std::fflush(stdout);
  dup2(saved, 1);
  close(saved);
  const std::string out = testing::ReadFile(path);
  testing::RemoveTree(dir);

  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->text, "5abc");
  EXPECT_EQ(out,
            "脚本处理的值 [map[n:5 s:abc]]\n"
            "脚本 function handler(c) { return c[\"n\"] + c[\"s\"] }\n");
}

TEST(TemplateScriptTest, ScriptTemplatesInsideTemplateStrings) {
  const struct {
    const char* templateStr;
    util::json::Value result;
  } cases[] = {
      {"<js>${n} + 1</js>", util::json::Value(int64_t{6})},
      {"{#{{f}} * 2#}", util::json::Value(int64_t{3})},
      {"v=<js>${n} + 1</js>, then ${s}", util::json::Value("v=6, then abc")},
      {"<js>1 + 1</js>", util::json::Value("1 + 1")},
      // Each template gets a fresh environment, also within one string.
      {"<js>(g = ${n})</js> <js>typeof g + ${n}</js>", util::json::Value("5 undefined5")},
      // A script result holding a variable template is substituted afterwards.
      {"x=<js>'$' + '{s}' + ${n}</js>", util::json::Value("x=abc5")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.templateStr);
    auto r = TemplateParse(JobScope::Of(Context::Background(), kVariables, nullptr), c.templateStr);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(*r, c.result);
    EXPECT_EQ(r->type(), c.result.type());
  }
}

TEST(TemplateScriptTest, ValuesNestedTooDeeplyStopAtTheScriptBoundary) {
  const std::string deep = std::string(600, '[') + std::string(600, ']');
  const std::string variables = R"({"n":5,"o":)" + deep + "}";
  const struct {
    const char* script;
    const char* error;
  } cases[] = {
      {"${o}.length", "脚本函数执行错误,RangeError: value nested too deeply"},
      {"(function (a) { for (var i = 0; i < 50000; i++) a = [a]; return a })(${n})",
       "脚本函数执行错误,RangeError: result nested too deeply"},
  };
  for (const auto& c : cases) {
    auto r = TemplateScript(JobScope::Of(Context::Background(), variables, nullptr), c.script);
    ASSERT_FALSE(r.ok()) << c.script;
    EXPECT_EQ(r.error().Text(), c.error);
  }
}

}  // namespace
}  // namespace ostrel::flow
