// TemplateScript: parameters from variable templates, the worked examples, and the way script
// templates meet template substitution.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "service/flow/template.h"
#include "service/flow/template_script.h"
#include "service/logger/logger.h"
#include "service/util/text/url.h"
#include "test/service/logger/capture_fd.h"
#include "test/support/captured_log.h"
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

// The two trace lines of an evaluation hold the values the script reads: written on standard
// output as text only at debug level, as debug entries of the shared logger with JSON lines, and
// never with a secret in them.
TEST(TemplateScriptTest, TraceLinesFollowTheLogSettingsAndMaskSecrets) {
  const std::string variables =
      R"({"db":{"user":"u","password":"s3cret"},"broker":"mqtt://u:pw123@h:1883","n":5})";
  // The URL's password as every text that leaves the process masks it.
  const std::string kValues =
      "脚本处理的值 [map[broker:" + util::text::MaskURL("mqtt://u:pw123@h:1883") +
      " db:map[password:*** user:u]]]";
  const std::string kScript = "脚本 function handler(c) { return c[\"db\"].user + c[\"broker\"] }";
  const struct {
    int level;
    const char* format;
    std::string out;                 // on standard output
    std::vector<std::string> lines;  // messages of the shared logger's JSON lines
  } cases[] = {
      {2, "text", "", {}},
      {4, "text", "", {}},
      {2, "json", "", {}},
      {5, "text", kValues + "\n" + kScript + "\n", {}},
      {6, "text", kValues + "\n" + kScript + "\n", {}},
      {5, "json", "", {kValues, kScript}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "level " << c.level << ", " << c.format);
    logger::SetLevel(c.level);
    logger::SetFormatter(c.format);
    testing::CaptureLog log;
    logger::CaptureFd out(1);
    auto r = TemplateScript(JobScope::Of(Context::Background(), variables, nullptr),
                            "${db}.user + ${broker}");
    std::fflush(stdout);
    const std::string written = out.Finish();
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(r->text, "umqtt://u:pw123@h:1883");
    EXPECT_EQ(written, c.out);
    for (const char* secret : {"s3cret", "pw123"}) {
      EXPECT_EQ((written + log.Text()).find(secret), std::string::npos) << secret;
    }
    std::vector<std::string> messages;
    std::istringstream lines(log.Text());
    for (std::string line; std::getline(lines, line);) {
      const auto entry = nlohmann::json::parse(line, nullptr, false);
      ASSERT_FALSE(entry.is_discarded()) << "not JSON: " << line;
      EXPECT_EQ(entry.value("level", ""), "debug") << line;
      messages.push_back(entry.value("msg", ""));
    }
    EXPECT_EQ(messages, c.lines);
  }
  logger::SetLevel(logger::kInfo);
  logger::SetFormatter("text");
}

// A script that does not compile is traced all the same: the lines come before the evaluation.
TEST(TemplateScriptTest, TracesBeforeTheEvaluation) {
  logger::SetLevel(logger::kDebug);
  logger::CaptureFd out(1);
  auto r = Script("${n} + {{s}} +");
  std::fflush(stdout);
  const std::string written = out.Finish();
  logger::SetLevel(logger::kInfo);
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().Text(), StartsWith("脚本执行错误,SyntaxError"));
  EXPECT_EQ(written,
            "脚本处理的值 [map[n:5 s:abc]]\n"
            "脚本 function handler(c) { return c[\"n\"] + c[\"s\"] + }\n");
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
