// Extra variables: the time family, and the checks that come before any platform call.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "service/flow/extra.h"
#include "service/flow/template.h"

namespace ostrel::flow {
namespace {

using std::chrono::seconds;

// 2021-12-01 20:00:00 UTC: already the next day in UTC+8.
constexpr int64_t kEvening = 1638388800;

class ExtraTime : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fixed zone eight hours east of UTC, written out so it needs no time zone database.
    setenv("TZ", "CST-8", 1);
    tzset();
  }
  void TearDown() override {
    unsetenv("TZ");
    tzset();
  }
  util::clock::ManualClock clock_{util::clock::TimePoint(seconds(kEvening))};
  // A job whose time variables read clock_.
  JobScope Scope(std::string_view variables) {
    return JobScope::Of(Context::Background(), variables, nullptr, clock_);
  }
};

TEST_F(ExtraTime, LocalDateAndTime) {
  const std::pair<std::string, std::string> cases[] = {
      {"#$time", "2021-12-02 04:00:00"},       {"#$time,date", "2021-12-02"},
      {"#$time,other", "2021-12-02 04:00:00"}, {"#$time,date,more", "2021-12-02"},
      {"#$time,", "2021-12-02 04:00:00"},
  };
  for (const auto& [param, text] : cases) {
    Result<LookupResult> r = FindExtra(Scope("{}"), param);
    ASSERT_TRUE(r.ok()) << param << ": " << r.error().Text();
    EXPECT_EQ(r->kind, Kind::String);
    EXPECT_EQ(r->TextForm(), text) << param;
    EXPECT_EQ(r->TypedForm(), text) << param;
  }
  // The clock is read afresh for every variable.
  clock_.Advance(seconds(3723));
  EXPECT_EQ(FindExtra(Scope("{}"), "#$time")->TextForm(), "2021-12-02 05:02:03");
}

TEST_F(ExtraTime, InTemplates) {
  // The document hides the extra variable of the same name; otherwise the clock is read.
  Result<util::json::Value> own = TemplateParse(Scope(R"({"#$time":7})"), "${#$time}");
  ASSERT_TRUE(own.ok());
  EXPECT_EQ(*own, 7.0);
  Result<util::json::Value> text = TemplateParse(Scope("{}"), "at {{#$time,date}}!");
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, "at 2021-12-02!");
}

TEST_F(ExtraTime, MalformedTimeVariables) {
  for (const char* param : {"#$timestamp", "#$time.date", "#$times,date"}) {
    Result<LookupResult> r = FindExtra(Scope("{}"), param);
    ASSERT_FALSE(r.ok()) << param;
    EXPECT_EQ(r.error().Text(), "系统时间变量格式不正确");
  }
}

// Failures and answers that come before any platform call (no API client is given, so a call
// would fail the test with a different text).
TEST(ExtraRecords, ChecksBeforeAnyPlatformCall) {
  const std::string doc =
      R"({"#project":"p1","#$dev":{"id":"a7","_tableName":"node"},"#$x":{"id":"x1","_tableName":"ext"},)"
      R"("#$noid":{"_tableName":"user"},"#$notable":{"id":"u1"},"#$emptyid":{"id":"","_tableName":"user"},)"
      R"("#$numid":{"id":12,"_tableName":"node"},"a#$b":{"id":"n9","_tableName":"node"},)"
      R"("trigger":{"#$dev":{"id":"t7","_tableName":"node"}}})";
  struct Case {
    std::string param;
    std::string doc;
    std::string text;  // error text, or the value's text form when ok
    bool ok;
  };
  const Case cases[] = {
      {"#$dev.uid", doc, "a7", true},
      {"#$dev.uid.more", doc, "a7", true},
      {"#$numid.uid", doc, "12", true},
      {"trigger.#$dev.uid", doc, "t7", true},
      {"a#$b.uid", doc, "n9", true},
      {"#$x.name", doc, "项目[p1]变量[#$x.name]变量不存在", false},
      {"#$dev", doc, "变量[#$dev]配置格式不正确", false},
      {"data.#$dev", doc, "变量[data.#$dev]配置格式不正确", false},
      {"#$systemVariable", doc, "变量[#$systemVariable]配置格式不正确", false},
      {"#$noid.name", doc, "项目[p1]变量[#$noid.name]ID变量为空", false},
      {"#$emptyid.name", doc, "项目[p1]变量[#$emptyid.name]ID变量为空", false},
      {"#$missing.name", doc, "项目[p1]变量[#$missing.name]ID变量为空", false},
      {"#$notable.name", doc, "项目[p1]变量[#$notable.name]表名变量为空", false},
      {"#$dev.name", R"({"#$dev":{"id":"a7","_tableName":"node"}})", "项目ID变量为空", false},
      {"#$dev.name", R"({"#project":null})", "项目ID变量为空", false},
      {"#$systemVariable.limit", R"({"#project":""})", "项目ID变量为空", false},
  };
  for (const Case& c : cases) {
    Result<LookupResult> r =
        FindExtra(JobScope::Of(Context::Background(), c.doc, nullptr), c.param);
    ASSERT_EQ(r.ok(), c.ok) << c.param << ": " << (r.ok() ? r->TextForm() : r.error().Text());
    EXPECT_EQ(r.ok() ? r->TextForm() : r.error().Text(), c.text) << c.param;
  }
  // A name present in the document is used as it is.
  Result<LookupResult> direct =
      GetVariableVal(JobScope::Of(Context::Background(), doc, nullptr), "#$dev.id");
  ASSERT_TRUE(direct.ok());
  EXPECT_EQ(direct->TextForm(), "a7");
}

}  // namespace
}  // namespace ostrel::flow
