// Extra variables that the platform answers: system variables and members of referenced records,
// fetched through the real API client from the platform stand-in, with the project's token in a
// real redis-server.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "service/api/client.h"
#include "service/config/config.h"
#include "service/flow/extra.h"
#include "service/flow/template.h"
#include "service/init/redisdb/redisdb.h"
#include "test/support/platform_stub.h"
#include "test/support/redis_server.h"

namespace ostrel::flow {
namespace {

using ostrel::testing::PlatformStub;
using ostrel::testing::RedisServer;
using ostrel::testing::StubAnswer;

// "#project" supplies both the project header and the project name in error texts. Four records
// name tables that can be fetched, "ext" is one that cannot, and "trigger" holds a nested copy of
// the node record to test prefixed names.
constexpr std::string_view kDoc =
    R"({"#project":"p1","#$dev":{"id":"a7","_tableName":"node"},"#$u":{"id":"u1","_tableName":"user"},)"
    R"("#$m":{"id":"m1","_tableName":"model"},"#$d":{"id":"d1","_tableName":"department"},)"
    R"("#$x":{"id":"x1","_tableName":"ext"},"trigger":{"#$dev":{"id":"a7","_tableName":"node"}}})";

// The JSON text of the "query" parameter of a raw query string.
util::json::Value QueryParam(const std::string& raw) {
  std::string text;
  // If the parameter is absent, the loop starts at the end of raw and the text stays empty.
  const size_t at = raw.find("query=");
  for (size_t i = at == std::string::npos ? raw.size() : at + 6; i < raw.size() && raw[i] != '&';
       ++i) {
    // Both hex digits must exist before they are read. For "%7B" the code appends "{" and moves i
    // by 2, and the loop's own step passes the third character.
    if (raw[i] == '%' && i + 2 < raw.size()) {
      text += static_cast<char>(std::stoi(raw.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      text += raw[i] == '+' ? ' ' : raw[i];
    }
  }
  util::json::Value v;
  // Unmarshal gives an error value, so false means that the text was parsed.
  EXPECT_FALSE(util::json::Unmarshal(text, v)) << raw;
  return v;
}

// The redis server is shared by the suite because it holds only the token. The stub, database
// client and API client are new for each test, so request counts start at zero and answers do not
// carry over.
class ExtraPlatform : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    redis_ = std::make_unique<RedisServer>();
    ASSERT_TRUE(redis_->Start());
    // One hour ahead in Unix seconds, so the token does not expire during the run.
    const int64_t expires = std::chrono::duration_cast<std::chrono::seconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count() +
                            3600;
    const util::json::Value token{
        {"tokenType", "Bearer"}, {"accessToken", "tok-p1"}, {"expiresAt", expires}};
    // The hash field "p1" has to equal the "#project" value of the documents used below.
    ASSERT_FALSE(redis_->Command({"HSET", "authToken", "p1", token.dump()}).error);
  }
  static void TearDownTestSuite() { redis_.reset(); }

  void SetUp() override {
    ASSERT_TRUE(redis_);
    ASSERT_TRUE(stub_.Start());
    config::Redis rc;
    rc.Addrs = std::vector<std::string>{redis_->addr()};
    auto db = init::redisdb::NewRedisDB(rc);
    // A failed assertion leaves SetUp at once, with db_ and client_ still null; the test body is
    // then skipped, but TearDown runs.
    ASSERT_TRUE(db.ok()) << db.error().Text();
    db_ = *db;
    client_ = std::make_unique<api::Client>(api::Config{"", stub_.host(), 5}, db_);
  }
  void TearDown() override {
    // The client was built with db_, so it goes before the connection is closed.
    client_.reset();
    if (db_) (void)db_->Close();  // teardown: nothing checks the close
  }

  Result<util::json::Value> Parse(std::string_view s) {
    return TemplateParse(JobScope::Of(Context::Background(), kDoc, client_.get()), s);
  }
  // Every request carried the project header.
  void ExpectProjectHeaders() {
    // Passes when there were no requests, so callers that need traffic check the count or the
    // fetched values as well.
    for (const auto& r : stub_.Requests()) EXPECT_EQ(r.Header("x-request-project"), "p1") << r.path;
  }

  static std::unique_ptr<RedisServer> redis_;
  PlatformStub stub_;
  std::shared_ptr<init::redisdb::Client> db_;
  std::unique_ptr<api::Client> client_;
};

std::unique_ptr<RedisServer> ExtraPlatform::redis_;

TEST_F(ExtraPlatform, SystemVariables) {
  stub_.Answer("GET", "/core/systemVariable",
               {200, "application/json", R"([{"uid":"limit","type":"number","value":10}])"});
  // In the last case the segment after the uid changes nothing: "limit.extra" still yields the
  // value of "limit".
  const std::pair<std::string, util::json::Value> cases[] = {
      {"${#$systemVariable.limit}", 10.0},
      {"max={{#$systemVariable.limit}}", "max=10"},
      {"${#$systemVariable.limit.extra}", 10.0},
  };
  for (const auto& [in, want] : cases) {
    Result<util::json::Value> r = Parse(in);
    ASSERT_TRUE(r.ok()) << in << ": " << r.error().Text();
    EXPECT_EQ(*r, want) << in;
  }
  // Three templates cause three requests, so the same variable is asked for again each time.
  ASSERT_EQ(stub_.RequestCount(), 3u);
  // The uid goes into the filter, and the projection asks for just the three fields that are
  // needed.
  EXPECT_EQ(QueryParam(stub_.Requests()[0].query),
            util::json::Value({{"filter", {{"uid", "limit"}}},
                               {"project", {{"type", 1}, {"uid", 1}, {"value", 1}}}}));
  ExpectProjectHeaders();

  // A record without a value gives null; no record at all names the uid.
  stub_.Answer("GET", "/core/systemVariable", {200, "application/json", R"([{"uid":"limit"}])"});
  // A record that exists but has no "value" is a success with null, unlike the empty list below,
  // which is an error.
  Result<util::json::Value> none = Parse("${#$systemVariable.limit}");
  ASSERT_TRUE(none.ok()) << none.error().Text();
  EXPECT_TRUE(none->is_null());
  stub_.Answer("GET", "/core/systemVariable", {200, "application/json", "[]"});
  // The error names "nosuch" alone, without the trailing ".x".
  Result<util::json::Value> missing = Parse("${#$systemVariable.nosuch.x}");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Text(), "项目[p1]系统变量[nosuch]未找到");
  // The body ends in a newline, which the expected error text no longer has. That text quotes the
  // full parameter, not just the uid.
  stub_.Answer("GET", "/core/systemVariable", {500, "text/plain", "db down\n"});
  Result<LookupResult> failed =
      FindExtra(JobScope::Of(Context::Background(), kDoc, client_.get()), "#$systemVariable.limit");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Text(), "项目[p1]查询系统变量[#$systemVariable.limit]错误,db down");
}

TEST_F(ExtraPlatform, RecordMembers) {
  // Nodes are fetched under "_id/", the other three kinds directly under their table name; a wrong
  // path would miss these answers.
  stub_.Answer("GET", "/core/node/_id/a7",
               {200, "application/json",
                R"({"name":"pump","location":{"city":"Hangzhou"},"tags":["a","b"],"gone":null})"});
  stub_.Answer("GET", "/core/user/u1", {200, "application/json", R"({"name":"Ann"})"});
  stub_.Answer("GET", "/core/model/m1", {200, "application/json", R"({"name":"M"})"});
  stub_.Answer("GET", "/core/department/d1", {200, "application/json", R"({"name":"D"})"});
  // The path behind the record name is looked up in the fetched JSON: "tags.1" counts from zero
  // and gives "b". A member that is present but null, like "gone", gives null and no error.
  const std::pair<std::string, util::json::Value> cases[] = {
      {"${#$dev.name}", "pump"},
      {"${trigger.#$dev.name}", "pump"},
      {"${#$dev.location.city}", "Hangzhou"},
      {"${#$dev.location}", util::json::Value{{"city", "Hangzhou"}}},
      {"tag ${#$dev.tags.1}", "tag b"},
      {"${#$dev.gone}", nullptr},
      {"${#$u.name}/${#$m.name}/${#$d.name}", "Ann/M/D"},
  };
  for (const auto& [in, want] : cases) {
    Result<util::json::Value> r = Parse(in);
    ASSERT_TRUE(r.ok()) << in << ": " << r.error().Text();
    EXPECT_EQ(*r, want) << in;
  }
  // Six templates read one node member each and the last one reads three records: 6 + 3 = 9.
  EXPECT_EQ(stub_.RequestCount(), 9u);  // one fetch per name, none cached
  ExpectProjectHeaders();

  // The user is fetched, but its record has no "age", and that is an error, unlike a null member.
  Result<util::json::Value> absent = Parse("${#$u.age}");
  ASSERT_FALSE(absent.ok());
  EXPECT_EQ(absent.error().Text(), "项目[p1]变量[#$u.age]变量不存在");
}

TEST_F(ExtraPlatform, IntegersBeyondDoublePrecisionKeepTheirDigits) {
  // The job frame's document: the job's variables decoded and encoded again.
  util::json::Value vars;
  // This id is above the signed 64-bit range but fits in an unsigned one. Read as a double it
  // would lose its last digits, and the request path would no longer match the stub's answer.
  ASSERT_FALSE(util::json::Unmarshal(
      R"({"#project":"p1","#$dev":{"id":12345678901234567890,"_tableName":"node"}})", vars));
  const std::string doc = *util::json::Marshal(vars);
  // The count is 2^53 + 1, the first positive integer that a double cannot hold; it would round to
  // 9007199254740992.
  stub_.Answer("GET", "/core/node/_id/12345678901234567890",
               {200, "application/json", R"({"name":"pump","count":9007199254740993})"});
  const Context ctx = Context::Background();
  Result<util::json::Value> name =
      TemplateParse(JobScope::Of(ctx, doc, client_.get()), "${#$dev.name}");
  ASSERT_TRUE(name.ok()) << name.error().Text();
  EXPECT_EQ(*name, "pump");
  Result<util::json::Value> text =
      TemplateParse(JobScope::Of(ctx, doc, client_.get()), "n=${#$dev.count}");
  ASSERT_TRUE(text.ok()) << text.error().Text();
  EXPECT_EQ(*text, "n=9007199254740993");
  Result<util::json::Value> whole =
      TemplateParse(JobScope::Of(ctx, doc, client_.get()), "${#$dev.count}");
  ASSERT_TRUE(whole.ok()) << whole.error().Text();
  // A template that is the whole string prints in exponent form here, yet the final 3 shows that
  // the digits were not rounded.
  EXPECT_EQ(util::json::PrintForm(*whole), "9.007199254740993e+15");
  ExpectProjectHeaders();
}

TEST_F(ExtraPlatform, NoPlatformCallForUidOrUnknownTables) {
  // The uid is taken from the "id" in the document, so no fetch is needed.
  Result<util::json::Value> uid = Parse("${#$dev.uid}");
  ASSERT_TRUE(uid.ok());
  EXPECT_EQ(*uid, "a7");
  // A table that cannot be fetched gives the same error text as an absent member, but without a
  // request.
  Result<util::json::Value> ext = Parse("${#$x.name}");
  ASSERT_FALSE(ext.ok());
  EXPECT_EQ(ext.error().Text(), "项目[p1]变量[#$x.name]变量不存在");
  // No answers were set up, and the zero count proves that neither lookup reached the platform.
  EXPECT_EQ(stub_.RequestCount(), 0u);
}

TEST_F(ExtraPlatform, FetchFailuresNameTheKind) {
  struct Case {
    std::string path, param, text;
  };
  // Status and body are the same in all four cases, so only the table decides which kind the error
  // names; the body "no" follows the comma.
  const Case cases[] = {
      {"/core/node/_id/a7", "#$dev.name", "项目[p1]变量[#$dev.name]查询资产错误,no"},
      {"/core/user/u1", "#$u.name", "项目[p1]变量[#$u.name]查询用户错误,no"},
      {"/core/model/m1", "#$m.name", "项目[p1]变量[#$m.name]查询模型错误,no"},
      {"/core/department/d1", "#$d.name", "项目[p1]变量[#$d.name]查询部门错误,no"},
  };
  for (const Case& c : cases) {
    stub_.Answer("GET", c.path, {404, "text/plain", "no"});
    Result<LookupResult> r =
        FindExtra(JobScope::Of(Context::Background(), kDoc, client_.get()), c.param);
    ASSERT_FALSE(r.ok()) << c.param;
    EXPECT_EQ(r.error().Text(), c.text);
  }
}

}  // namespace
}  // namespace ostrel::flow
