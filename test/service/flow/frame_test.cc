// The job frame over a job client that records the commands it is given: which jobs complete,
// which fail and with what text, what the callback sees, and what the debug lines show.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "service/flow/flow.h"
#include "service/logger/logger.h"
#include "test/service/logger/capture_fd.h"
#include "test/support/captured_log.h"

namespace ostrel::flow {
namespace {

class RecordingJobClient final : public init::zeebe::JobClient {
 public:
  struct Completion {
    int64_t key;
    std::string variables;
  };
  struct Failure {
    int64_t key;
    int32_t retries;
    std::string message;
  };

  Error CompleteJob(const Context&, int64_t key, const std::string& variables) override {
    completions.push_back({key, variables});
    return completeError;
  }
  Error FailJob(const Context&, int64_t key, int32_t retries, const std::string& message) override {
    failures.push_back({key, retries, message});
    return failError;
  }

  std::vector<Completion> completions;
  std::vector<Failure> failures;
  Error completeError;
  Error failError;
};

class FrameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = std::make_shared<ostrel::testing::CapturedLines>();
    logger::SetOutput(log_);
    logger::SetLevel(logger::kDebug);
  }
  void TearDown() override {
    logger::SetOutput(logger::Stderr());
    logger::SetLevel(logger::kInfo);
  }

  static init::zeebe::ActivatedJob Job(std::string headers, std::string variables) {
    init::zeebe::ActivatedJob job;
    job.Key = 2251799813685249;
    job.BpmnProcessId = "proc-1";
    job.ElementId = "Task_1";
    job.CustomHeaders = std::move(headers);
    job.Variables = std::move(variables);
    job.Retries = 3;
    return job;
  }

  // Runs the job; the callback records its arguments and answers with reply.
  void Run(const init::zeebe::ActivatedJob& job,
           Result<std::optional<util::json::Map>> reply = std::optional<util::json::Map>()) {
    Flow(
        Context::Background(), client_, job, nullptr,
        [&](const std::string& project, const util::json::Value& config,
            const secrets::Values& values) {
          ++calls_;
          project_ = project;
          config_ = config;
          values_ = values;
          return reply;
        },
        secrets_);
  }

  static util::json::Value Parsed(std::string_view text) {
    util::json::Value v;
    EXPECT_FALSE(util::json::Unmarshal(text, v)) << text;
    return v;
  }

  RecordingJobClient client_;
  std::shared_ptr<ostrel::testing::CapturedLines> log_;
  int calls_ = 0;
  std::string project_;
  util::json::Value config_;
  secrets::Values values_;
  secrets::Source secrets_;
};

TEST_F(FrameTest, FailuresFailTheJobWithTheWholeChain) {
  struct Case {
    std::string name;
    std::string headers;
    std::string variables;
    Result<std::optional<util::json::Map>> reply;
    Error completeError;
    std::string message;  // exact, or a prefix when it ends with ","
    int calls;
  };
  const std::string config = R"({"config":"{\"topic\":\"t\"}"})";
  const std::string vars = R"({"#project":"p1"})";
  util::json::Map nan{{"v", std::numeric_limits<double>::quiet_NaN()}};
  const Result<std::optional<util::json::Map>> none = std::optional<util::json::Map>();
  const Case cases[] = {
      {"headers not JSON", "not json", vars, none, {}, "获取header错误,", 0},
      {"header not a string", R"({"config":5})", vars, none, {}, "获取header错误,", 0},
      {"no config header", "{}", vars, none, {}, "未找到配置字段", 0},
      {"variables not an object", config, "[1]", none, {}, "获取变量错误,", 0},
      {"no project", config, "{}", none, {}, "未找到项目ID", 0},
      {"nested project only", config, R"({"x":{"#project":"p"}})", none, {}, "未找到项目ID", 0},
      {"config not JSON", R"({"config":"abc"})", vars, none, {}, "转换配置信息错误,", 0},
      {"empty config", R"({"config":""})", vars, none, {}, "转换配置信息错误,", 0},
      {"unresolved template",
       R"({"config":"{\"a\":\"${x}\"}"})",
       vars,
       none,
       {},
       "变量替换错误,替换模版[${x}]数据错误,变量值[x]不存在或格式不正确",
       0},
      {"callback fails",
       config,
       vars,
       errors::Errorf("boom %d 100%"),
       {},
       "处理结果错误,boom %d 100%",
       1},
      {"callback fails naming a URL with its password",
       config,
       vars,
       errors::Errorf("connect mqtt://u:Pw-in-url@h:1883: refused"),
       {},
       "处理结果错误,connect mqtt://u:xxxxx@h:1883: refused",
       1},
      {"output cannot be encoded",
       config,
       vars,
       std::optional<util::json::Map>(nan),
       {},
       "创建请求错误,",
       1},
      {"complete fails", config, vars, none, errors::Errorf("gateway down"),
       "发请求错误,gateway down", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    client_ = RecordingJobClient();
    client_.completeError = c.completeError;
    calls_ = 0;
    Run(Job(c.headers, c.variables), c.reply);
    EXPECT_EQ(calls_, c.calls);
    EXPECT_EQ(client_.completions.size(), c.completeError ? 1u : 0u);
    ASSERT_EQ(client_.failures.size(), 1u);
    const auto& f = client_.failures[0];
    EXPECT_EQ(f.key, 2251799813685249);
    EXPECT_EQ(f.retries, 2);
    if (c.message.ends_with(",")) {
      EXPECT_TRUE(f.message.starts_with(c.message)) << f.message;
      EXPECT_GT(f.message.size(), c.message.size()) << "the cause follows the prefix";
    } else {
      EXPECT_EQ(f.message, c.message);
    }
    EXPECT_NE(log_->Text().find("流程 [proc-1] " + f.message), std::string::npos) << log_->Text();
  }
}

TEST_F(FrameTest, ProjectIdIsTheTextFormOfTheTopLevelMember) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"#project":"p1"})", "p1"},
      {R"({"#project":42})", "42"},
      {R"({"#project":null})", ""},
      {R"({"#project":{"b":1,"a":2}})", R"({"a":2,"b":1})"},
  };
  for (const auto& [vars, project] : cases) {
    client_ = RecordingJobClient();
    Run(Job(R"({"config":"{}"})", vars));
    EXPECT_EQ(project_, project) << vars;
    EXPECT_EQ(client_.completions.size(), 1u) << vars;
    EXPECT_TRUE(client_.failures.empty()) << vars;
  }
}

TEST_F(FrameTest, CompletesWithTheOutputAloneUnderTheElementId) {
  const std::string vars = R"({"#project":"p1","Task_1":"old","n":5,"s":"x"})";
  const std::string headers =
      R"({"config":"{\"topic\":\"t/${s}\",\"qos\":\"${n}\",\"@#$k\":[\"${n}\"]}","other":"h"})";

  for (const auto& reply :
       {std::optional<util::json::Map>(), std::optional<util::json::Map>(util::json::Map{})}) {
    client_ = RecordingJobClient();
    Run(Job(headers, vars), reply);
    ASSERT_EQ(client_.completions.size(), 1u);
    EXPECT_EQ(client_.completions[0].key, 2251799813685249);
    EXPECT_EQ(client_.completions[0].variables, "{}") << "no output, no variables";
  }
  EXPECT_EQ(config_, Parsed(R"({"topic":"t/x","qos":5,"$k":[5]})"));
  EXPECT_EQ(project_, "p1");

  client_ = RecordingJobClient();
  Run(Job(headers, vars), std::optional<util::json::Map>(util::json::Map{{"ok", true}}));
  ASSERT_EQ(client_.completions.size(), 1u);
  EXPECT_EQ(Parsed(client_.completions[0].variables), Parsed(R"({"Task_1":{"ok":true}})"));
  EXPECT_NE(log_->Text().find("执行任务 [proc-1] 成功"), std::string::npos);
}

TEST_F(FrameTest, FailedFailCommandIsLogged) {
  client_.failError = errors::Errorf("unavailable");
  Run(Job("{}", "{}"));
  ASSERT_EQ(client_.failures.size(), 1u);
  EXPECT_NE(log_->Text().find("流程 [proc-1] 失败请求错误,fail job 2251799813685249: unavailable"),
            std::string::npos)
      << log_->Text();
}

TEST_F(FrameTest, DebugLinesShowNoSecrets) {
  const std::string vars = R"({"#project":"p1","password":"s3cret","user":"bob"})";
  const std::string headers =
      R"({"config":"{\"url\":\"tcp://bob:pw0rd@broker:1883\",\"password\":\"s3cret\",)"
      R"(\"nested\":{\"Password\":\"${password}\"},\"user\":\"${user}\"}"})";
  Run(Job(headers, vars));
  ASSERT_EQ(client_.completions.size(), 1u);
  // The callback gets the real values; only the log is masked.
  EXPECT_EQ(config_["nested"]["Password"], "s3cret");
  EXPECT_EQ(config_["url"], "tcp://bob:pw0rd@broker:1883");

  const std::string log = log_->Text();
  for (const char* line : {"流程 [proc-1] 头数据: map[config:", "流程 [proc-1] 变量数据: map[",
                           "处理后的数据: map["}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
  EXPECT_NE(log.find("bob:xxxxx@broker"), std::string::npos) << log;
  EXPECT_NE(log.find("user:bob"), std::string::npos) << log;
  EXPECT_EQ(log.find("s3cret"), std::string::npos) << log;
  EXPECT_EQ(log.find("pw0rd"), std::string::npos) << log;
}

TEST_F(FrameTest, ValuesNestedTooDeeplyFailTheJobWithAReason) {
  const std::string deep = std::string(50000, '[') + std::string(50000, ']');
  const std::string vars = R"({"#project":"p1"})";
  const struct {
    std::string headers;
    std::string variables;
    std::string message;
  } cases[] = {
      {R"({"config":"{}"})", R"({"#project":"p1","v":)" + deep + "}",
       "获取变量错误,json: value nested deeper than 1000 levels"},
      {R"({"config":")" + deep + R"("})", vars,
       "转换配置信息错误,json: value nested deeper than 1000 levels"},
      {R"({"config":"{}","x":)" + deep + "}", vars,
       "获取header错误,json: value nested deeper than 1000 levels"},
  };
  for (const auto& c : cases) {
    client_ = RecordingJobClient();
    Run(Job(c.headers, c.variables));
    EXPECT_EQ(calls_, 0);
    ASSERT_EQ(client_.failures.size(), 1u);
    EXPECT_EQ(client_.failures[0].message, c.message);
  }
}

// Every integer of 64 bits keeps its digits inside text and in JSON; a whole-string template gives
// the number, which prints in the form of a double. Beyond 64 bits a number is the nearest double.
TEST_F(FrameTest, IntegersAtTheEdgesOf64BitsKeepTheirDigits) {
  const struct {
    const char* literal;  // as the job's variables hold it
    const char* text;     // "v=${a}"
    const char* whole;    // print form of "${a}"
    const char* json;     // "${a}" in the configuration as JSON
  } cases[] = {
      {"-9223372036854775808", "v=-9223372036854775808", "-9.223372036854776e+18",
       "-9223372036854775808"},
      {"9223372036854775807", "v=9223372036854775807", "9.223372036854775807e+18",
       "9223372036854775807"},
      {"9223372036854775808", "v=9223372036854775808", "9.223372036854776e+18",
       "9223372036854775808"},
      {"18446744073709551615", "v=18446744073709551615", "1.8446744073709551615e+19",
       "18446744073709551615"},
      {"1152921504606846976", "v=1152921504606846976", "1.152921504606847e+18",
       "1152921504606846976"},
      {"-9007199254740993", "v=-9007199254740993", "-9.007199254740993e+15", "-9007199254740993"},
      {"9007199254740992", "v=9007199254740992", "9.007199254740992e+15", "9007199254740992"},
      {"-0", "v=0", "0", "0"},
      {"18446744073709551616", "v=18446744073709552000", "1.8446744073709552e+19",
       "18446744073709552000"},
      // The nearest double is -2^63, written as the integer it is.
      {"-9223372036854775809", "v=-9223372036854775808", "-9.223372036854776e+18",
       "-9223372036854775808"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.literal);
    calls_ = 0;
    Run(Job(R"({"config":"{\"text\":\"v=${a}\",\"whole\":\"${a}\"}"})",
            std::string(R"({"#project":"p1","a":)") + c.literal + "}"));
    ASSERT_EQ(calls_, 1);
    EXPECT_EQ(config_["text"], std::string(c.text));
    EXPECT_EQ(util::json::PrintForm(config_["whole"]), c.whole);
    EXPECT_EQ(*util::json::Marshal(config_["whole"]), c.json);
  }
}

TEST_F(FrameTest, IntegersBeyondDoublePrecisionKeepTheirDigits) {
  Run(Job(R"({"config":"{\"whole\":\"${id}\",\"text\":\"id=${id}\",\"big\":\"${big}\"}"})",
          R"({"#project":"p1","id":9007199254740993,"big":12345678901234567890})"));
  ASSERT_EQ(calls_, 1);
  EXPECT_EQ(config_["text"], "id=9007199254740993");
  EXPECT_EQ(util::json::PrintForm(config_["whole"]), "9.007199254740993e+15");
  EXPECT_EQ(
      *util::json::Marshal(config_),
      R"({"big":12345678901234567890,"text":"id=9007199254740993","whole":9007199254740993})");
}

TEST_F(FrameTest, AConfigThatDoesNotParseIsNeitherEchoedNorLoggedInClear) {
  Run(Job(R"({"config":"{\"url\":\"tcp://h:1\",\"password\":\"LEAKME-1"})",
          R"({"#project":"p1"})"));
  ASSERT_EQ(client_.failures.size(), 1u);
  const std::string& message = client_.failures[0].message;
  EXPECT_TRUE(message.starts_with("转换配置信息错误,json: parse error at line 1, column "))
      << message;
  EXPECT_EQ(message.find("LEAKME"), std::string::npos) << message;
  const std::string log = log_->Text();
  // The log line quotes its message: its inner quotes are escaped.
  EXPECT_NE(
      log.find(R"(流程 [proc-1] 头数据: map[config:{\"url\":\"tcp://h:1\",\"password\":***])"),
      std::string::npos)
      << log;
  EXPECT_EQ(log.find("LEAKME"), std::string::npos) << log;
}

TEST_F(FrameTest, SecretReferencesAreFilledFromTheHeaderTextOnly) {
  ::setenv("OSTREL_FRAME_SECRET_pw", "Pw-9f3", 1);
  auto source = secrets::Source::Open("", "OSTREL_FRAME_SECRET_");
  ASSERT_TRUE(source.ok());
  // A variable that holds a reference, and a variable called "secrets".
  const std::string vars =
      R"({"#project":"p1","ref":"{{secrets.pw}}","secrets":{"pw":"from-variable"}})";
  const std::string headers =
      R"({"config":"{\"url\":\"tcp://u:{{secrets.pw}}@h:1\",\"pass\":\"{{secrets.pw}}\",)"
      R"(\"template\":{\"v\":\"${ref}\",\"w\":\"{{ref}}\"}}"})";
  const struct {
    std::string name;
    bool configured;
    std::string pass;  // what the callback gets for "pass"
  } cases[] = {
      {"with a source", true, "Pw-9f3"},
      {"without a source: a variable path, as before", false, "from-variable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    secrets_ = c.configured ? *source : secrets::Source();
    client_ = RecordingJobClient();
    Run(Job(headers, vars));
    ASSERT_EQ(client_.completions.size(), 1u);
    EXPECT_EQ(config_["pass"], c.pass);
    EXPECT_EQ(config_["template"]["v"], "{{secrets.pw}}");
    EXPECT_EQ(config_["template"]["w"], "{{secrets.pw}}");
    EXPECT_EQ(values_, c.configured ? secrets::Values{"Pw-9f3"} : secrets::Values{});
  }
  EXPECT_EQ(log_->Text().find("Pw-9f3"), std::string::npos) << log_->Text();

  // A failure that echoes the URL: neither the engine nor the log sees the value.
  secrets_ = *source;
  client_ = RecordingJobClient();
  Run(Job(headers, vars), errors::Errorf("connect tcp://u:Pw-9f3@h:1: refused"));
  ASSERT_EQ(client_.failures.size(), 1u);
  EXPECT_EQ(client_.failures[0].message, "处理结果错误,connect tcp://u:xxxxx@h:1: refused");
  EXPECT_EQ(log_->Text().find("Pw-9f3"), std::string::npos) << log_->Text();

  // An undefined name never falls back to the variable "secrets".
  client_ = RecordingJobClient();
  calls_ = 0;
  Run(Job(R"({"config":"{\"p\":\"{{secrets.nope}}\"}"})",
          R"({"#project":"p1","secrets":{"nope":"x"}})"));
  EXPECT_EQ(calls_, 0);
  ASSERT_EQ(client_.failures.size(), 1u);
  EXPECT_EQ(client_.failures[0].message, R"(变量替换错误,secret "nope" is not defined)");
  ::unsetenv("OSTREL_FRAME_SECRET_pw");
}

// A script's lines are the job's lines: its trace (on standard output as text, else JSON debug
// entries) and its console (debug entries of the log) follow the log settings, and the secret its
// text was filled in with is masked in all of them.
TEST_F(FrameTest, ScriptLinesFollowTheLogSettingsAndMaskTheJobsSecrets) {
  ::setenv("OSTREL_FRAME_SECRET_pw", "Script-Pw-5150", 1);
  auto source = secrets::Source::Open("", "OSTREL_FRAME_SECRET_");
  ASSERT_TRUE(source.ok());
  secrets_ = *source;
  util::json::Value config = util::json::Value::object();
  config["len"] = "<js>'{{secrets.pw}}'.length + ${n}</js>";
  config["log"] = "<js>(console.log('log:{{secrets.pw}}'), ${n})</js>";
  util::json::Value headers = util::json::Value::object();
  headers["config"] = *util::json::Marshal(config);
  const init::zeebe::ActivatedJob job =
      Job(*util::json::Marshal(headers), R"({"#project":"p1","n":1})");

  const std::string kLenTrace = R"(脚本 function handler(c) { return '***'.length + c["n"] })";
  const std::string kLogTrace =
      R"(脚本 function handler(c) { return (console.log('log:***'), c["n"]) })";
  const struct {
    int level;
    const char* format;
    std::string out;                       // standard output
    std::vector<std::string> logMessages;  // the log's messages of the two scripts, in order
  } cases[] = {
      {5,
       "text",
       "脚本处理的值 [map[n:1]]\n" + kLenTrace + "\n脚本处理的值 [map[n:1]]\n" + kLogTrace + "\n",
       {"log:***"}},
      {5,
       "json",
       "",
       {"脚本处理的值 [map[n:1]]", kLenTrace, "脚本处理的值 [map[n:1]]", kLogTrace, "log:***"}},
      {2, "text", "", {}},
      {2, "json", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "level " << c.level << ", " << c.format);
    logger::SetLevel(c.level);
    logger::SetFormatter(c.format);
    auto log = std::make_shared<ostrel::testing::CapturedLines>();
    logger::SetOutput(log);
    client_ = RecordingJobClient();
    std::string out, err;
    {
      logger::CaptureFd stdoutFd(1), stderrFd(2);
      Run(job);
      std::fflush(nullptr);
      out = stdoutFd.Finish();
      err = stderrFd.Finish();
    }
    ASSERT_EQ(client_.completions.size(), 1u);
    EXPECT_EQ(config_["len"], 15);
    EXPECT_EQ(config_["log"], 1);
    EXPECT_EQ(out, c.out);
    EXPECT_EQ(err, "");
    const std::string text = log->Text();
    EXPECT_EQ((out + err + text).find("Script-Pw-5150"), std::string::npos) << out << err << text;

    // The messages of the log's lines about the scripts, each a debug entry in the set format.
    std::vector<std::string> messages;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      std::string level, message;
      if (std::string_view(c.format) == "json") {
        const auto entry = nlohmann::json::parse(line, nullptr, false);
        ASSERT_FALSE(entry.is_discarded()) << "not JSON: " << line;
        level = entry.value("level", "");
        message = entry.value("msg", "");
      } else {
        std::smatch m;
        ASSERT_TRUE(std::regex_search(line, m, std::regex(R"re(level=(\w+) msg="?(.*?)"?$)re")))
            << line;
        level = m[1].str();
        message = m[2].str();
      }
      if (!message.starts_with("脚本") && !message.starts_with("log:")) continue;
      EXPECT_EQ(level, "debug") << line;
      messages.push_back(message);
    }
    EXPECT_EQ(messages, c.logMessages);
  }
  logger::SetFormatter("text");
  ::unsetenv("OSTREL_FRAME_SECRET_pw");
}

}  // namespace
}  // namespace ostrel::flow
