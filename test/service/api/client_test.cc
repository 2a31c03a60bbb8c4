// The API client against the platform stand-in on loopback and a real redis-server holding the
// tokens in the hash "authToken".
#include "service/api/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "service/config/config.h"
#include "service/init/redisdb/redisdb.h"
#include "test/support/platform_stub.h"
#include "test/support/process.h"
#include "test/support/redis_server.h"

namespace ostrel::api {
namespace {

using ostrel::testing::PlatformStub;
using ostrel::testing::RecordedRequest;
using ostrel::testing::RedisServer;
using ostrel::testing::StubAnswer;

constexpr int64_t kStart = 1767225600;  // the manual clock's start, Unix seconds

std::string TokenJSON(const std::string& type, const std::string& access, int64_t expires_at) {
  return util::json::Value{{"tokenType", type}, {"accessToken", access}, {"expiresAt", expires_at}}
      .dump();
}

class ApiClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    redis_ = std::make_unique<RedisServer>();
    ASSERT_TRUE(redis_->Start());
  }
  static void TearDownTestSuite() { redis_.reset(); }

  void SetUp() override {
    ASSERT_TRUE(redis_);
    ASSERT_TRUE(stub_.Start());
    redis_->Command({"DEL", "authToken"});
    config::Redis rc;
    rc.Addrs = std::vector<std::string>{redis_->addr()};
    auto db = init::redisdb::NewRedisDB(rc);
    ASSERT_TRUE(db.ok()) << db.error().Text();
    db_ = *db;
    client_ = MakeClient(stub_.host(), 0);
    PutToken("default", "Bearer", "tok-default", kStart + 3600);
    PutToken("P", "Bearer", "tok-P", kStart + 3600);
  }
  void TearDown() override {
    client_.reset();
    if (db_) (void)db_->Close();  // teardown: nothing checks the close
  }

  std::unique_ptr<Client> MakeClient(const std::string& host, int64_t timeout) {
    return std::make_unique<Client>(Config{"", host, timeout}, db_, clock_);
  }
  void PutToken(const std::string& project, const std::string& type, const std::string& access,
                int64_t expires_at) {
    ASSERT_FALSE(
        redis_->Command({"HSET", "authToken", project, TokenJSON(type, access, expires_at)}).error);
  }
  RecordedRequest OnlyRequest() {
    auto requests = stub_.Requests();
    EXPECT_EQ(requests.size(), 1u);
    return requests.empty() ? RecordedRequest{} : requests.front();
  }

  static std::unique_ptr<RedisServer> redis_;
  util::clock::ManualClock clock_{util::clock::TimePoint(std::chrono::seconds(kStart))};
  PlatformStub stub_;
  std::shared_ptr<init::redisdb::Client> db_;
  std::unique_ptr<Client> client_;
  const Context ctx_ = Context::Background();
};

std::unique_ptr<RedisServer> ApiClientTest::redis_;

// ---- Tokens -------------------------------------------------------------------------------------

TEST_F(ApiClientTest, CachedTokenIsUsedUntilFiveSecondsBeforeExpiry) {
  struct Case {
    int64_t expires_in;
    bool reread;
  };
  for (const Case c : {Case{5, false}, Case{4, true}, Case{-100, true}}) {
    auto client = MakeClient(stub_.host(), 0);
    PutToken("p", "Bearer", "first", kStart + c.expires_in);
    auto first = client->FindToken("p");
    ASSERT_TRUE(first.ok()) << first.error().Text();
    EXPECT_EQ((*first)->AccessToken, "first");  // even when already expired

    PutToken("p", "Bearer", "second", kStart + 3600);
    auto again = client->FindToken("p");
    ASSERT_TRUE(again.ok());
    EXPECT_EQ((*again)->AccessToken, c.reread ? "second" : "first") << c.expires_in;
  }
}

TEST_F(ApiClientTest, CachedTokenTurnsStaleAsTheClockMoves) {
  PutToken("p", "Bearer", "first", kStart + 60);
  ASSERT_TRUE(client_->FindToken("p").ok());
  PutToken("p", "Bearer", "second", kStart + 3600);
  clock_.Advance(std::chrono::seconds(55));
  EXPECT_EQ((*client_->FindToken("p"))->AccessToken, "first");
  clock_.Advance(std::chrono::seconds(1));
  EXPECT_EQ((*client_->FindToken("p"))->AccessToken, "second");
}

TEST_F(ApiClientTest, ConcurrentLookupsOfOneProjectReadRedisOnce) {
  // The mutex covers the Redis read: the first lookup fills the cache before the others look.
  ASSERT_FALSE(redis_->Command({"CONFIG", "RESETSTAT"}).error);
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      if (!client_->FindToken("P").ok()) ++failures;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  const std::string stats = redis_->Command({"INFO", "commandstats"}).text;
  EXPECT_NE(stats.find("cmdstat_hget:calls=1,"), std::string::npos) << stats;
}

TEST_F(ApiClientTest, TokenErrors) {
  auto missing = client_->FindToken("nobody");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Text(), "redis: nil");
  EXPECT_TRUE(init::redisdb::IsNil(missing.error()));

  ASSERT_FALSE(redis_->Command({"HSET", "authToken", "bad", "{not json"}).error);
  auto bad = client_->FindToken("bad");
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().Text().starts_with("token解析错误: ")) << bad.error().Text();

  // A malformed token is not echoed in the error.
  ASSERT_FALSE(redis_
                   ->Command({"HSET", "authToken", "cut",
                              R"({"tokenType":"Bearer","accessToken":"LEAKME-2)"})
                   .error);
  auto cut = client_->FindToken("cut");
  ASSERT_FALSE(cut.ok());
  EXPECT_TRUE(cut.error().Text().starts_with("token解析错误: json: parse error at line 1, column "))
      << cut.error().Text();
  EXPECT_EQ(cut.error().Text().find("LEAKME"), std::string::npos) << cut.error().Text();

  ASSERT_FALSE(redis_->Command({"HSET", "authToken", "typed", R"({"expiresAt":"soon"})"}).error);
  EXPECT_TRUE(client_->FindToken("typed").error().Text().starts_with("token解析错误: "));

  redis_->Command({"DEL", "authToken"});
  ASSERT_FALSE(redis_->Command({"SET", "authToken", "x"}).error);
  auto wrong = client_->FindToken("p");
  ASSERT_FALSE(wrong.ok());
  EXPECT_TRUE(wrong.error().Text().starts_with("token查询错误: WRONGTYPE")) << wrong.error().Text();
}

TEST_F(ApiClientTest, MissingTokenSendsNothingAndLeavesTheCacheAlone) {
  util::json::Value result = "untouched";
  Error err = client_->FindNodeById(ctx_, {{"x-request-project", "nobody"}}, "n1", &result);
  EXPECT_EQ(err.Text(), "redis: nil");
  EXPECT_EQ(stub_.RequestCount(), 0u);
  EXPECT_EQ(result, "untouched");
  // Once Redis has the token, the next request finds it (nothing negative was cached).
  PutToken("nobody", "Bearer", "late", kStart + 3600);
  EXPECT_FALSE(client_->FindNodeById(ctx_, {{"x-request-project", "nobody"}}, "n1", &result));
}

// ---- Request composition ----------------------------------------------------------------------

TEST_F(ApiClientTest, HeadersOfARequest) {
  struct Case {
    std::string name;
    Header headers;
    std::map<std::string, std::string> sent;  // "" means: must be absent
  };
  const Case cases[] = {
      {"no project header",
       {},
       {{"X-Request-Project", "default"},
        {"Authorization", "Bearer tok-default"},
        {"Content-Type", "application/json"},
        {"Request-Type", "service"},
        {"Accept", "application/json"}}},
      {"project P, caller's own Authorization and Content-Type",
       {{"x-request-project", "P"},
        {"Authorization", "Basic old"},
        {"Content-Type", "application/vnd.a+json"},
        {"X-Trace", "t1"}},
       {{"X-Request-Project", "P"},
        {"Authorization", "Bearer tok-P"},
        {"Content-Type", "application/vnd.a+json"},
        {"Accept", "application/vnd.a+json"},
        {"Request-Type", "service"},
        {"X-Trace", "t1"}}},
      {"non-JSON Content-Type and caller's Request-Type",
       {{"x-request-project", "P"}, {"Content-Type", "text/plain"}, {"request-type", "user"}},
       {{"Content-Type", "text/plain"}, {"Request-Type", "user"}, {"Accept", ""}}},
  };
  for (const auto& c : cases) {
    stub_.ClearRequests();
    util::json::Value result;
    ASSERT_FALSE(client_->FindUserById(ctx_, c.headers, "u1", &result)) << c.name;
    const RecordedRequest req = OnlyRequest();
    EXPECT_EQ(req.method, "GET");
    EXPECT_EQ(req.path, "/core/user/u1");
    for (const auto& [name, value] : c.sent) {
      if (value.empty()) {
        EXPECT_FALSE(req.HasHeader(name)) << c.name << ": " << name;
      } else {
        EXPECT_EQ(req.Header(name), value) << c.name << ": " << name;
      }
    }
  }
}

TEST_F(ApiClientTest, EmptyProjectHeaderUsesTheEmptyProjectId) {
  PutToken("", "", "tok-empty", kStart + 3600);
  auto token = client_->FindToken("");
  ASSERT_TRUE(token.ok());
  EXPECT_EQ((*token)->TokenType, "");
  ASSERT_FALSE(client_->FindUserById(ctx_, {{"x-request-project", ""}}, "u1", nullptr));
  EXPECT_TRUE(OnlyRequest().Header("Authorization").ends_with("tok-empty"));
}

TEST_F(ApiClientTest, HeaderValuesCannotAddHeaderLines) {
  const std::string project = "P\r\nX-Injected: 1";
  PutToken(project, "Bearer", "tok", kStart + 3600);
  Error err = client_->FindUserById(ctx_, {{"x-request-project", project}}, "u1", nullptr);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("invalid header field value for \"X-Request-Project\""),
            std::string::npos)
      << err.Text();
  EXPECT_EQ(stub_.RequestCount(), 0u);
}

TEST_F(ApiClientTest, StatusAndDecodingOfPlainVerbs) {
  struct Case {
    std::string name;
    StubAnswer answer;
    std::string want_error;  // "" for success
    util::json::Value want_result;
  };
  const util::json::Value untouched = "untouched";
  const Case cases[] = {
      {"200 JSON", {200, "application/json", R"({"b":2,"a":1})"}, "", {{"a", 1.0}, {"b", 2.0}}},
      {"201 JSON with charset", {201, "application/json; charset=utf-8", "[1]"}, "", {1.0}},
      {"204", {204, "application/json", ""}, "", untouched},
      {"205", {205, "text/plain", " reset \n"}, "reset", untouched},
      {"404 with spaces", {404, "application/json", " not found\n"}, "not found", untouched},
      {"500 empty body", {500, "", ""}, "", untouched},
      {"200 not JSON", {200, "text/plain", "{\"a\":1}"}, "", untouched},
      {"200 JSON that does not decode", {200, "application/json", "{oops"}, "*", untouched},
      {"200 JSON with an empty body", {200, "application/json", ""}, "*", untouched},
      {"201 JSON with a blank body",
       {201, "application/json; charset=utf-8", " \n"},
       "*",
       untouched},
      {"200 empty body, not JSON", {200, "text/plain", ""}, "", untouched},
  };
  for (const auto& c : cases) {
    stub_.Answer("GET", "/core/model/m1", c.answer);
    util::json::Value result = untouched;
    Error err = client_->FindModelById(ctx_, {}, "m1", &result);
    if (c.want_error.empty() && c.answer.status <= 204) {
      EXPECT_FALSE(err) << c.name << ": " << err.Text();
    } else {
      ASSERT_TRUE(err) << c.name;
      if (c.want_error != "*") {
        EXPECT_EQ(err.Text(), c.want_error) << c.name;
      }
    }
    EXPECT_EQ(result, c.want_result) << c.name;
  }
}

TEST_F(ApiClientTest, TypedTargetThatDoesNotFitFailsWithTheDecodingError) {
  stub_.Answer("GET", "/core/node/_id/n1", {200, "application/json", R"({"expiresAt":"soon"})"});
  AuthToken record;
  Error err = client_->Get(ctx_, {}, client_->URL(Service::kCore, "core/node/_id/n1"), &record);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("expiresAt"), std::string::npos) << err.Text();
}

TEST_F(ApiClientTest, IntegersOfAnAnswerKeepEveryDigit) {
  const std::string body = R"({"id":12345678901234567890,"n":9007199254740993,"x":1.5})";
  stub_.Answer("GET", "/core/node/_id/12345678901234567890", {200, "application/json", body});
  util::json::Value result;
  ASSERT_FALSE(client_->FindNodeById(ctx_, {}, "12345678901234567890", &result));
  EXPECT_EQ(*util::json::Marshal(result), body);

  // A body sent keeps them too.
  stub_.ClearRequests();
  ASSERT_FALSE(client_->SaveNode(ctx_, {}, result, nullptr));
  EXPECT_EQ(OnlyRequest().body, body);
}

TEST_F(ApiClientTest, RespVerbsReturnTheResponseWhateverItsStatus) {
  stub_.Answer("GET", "/core/log/l1", {500, "text/plain", "boom"});
  RespResult r = client_->GetResp(ctx_, {}, client_->URL(Service::kCore, "core/log/l1"), nullptr);
  EXPECT_FALSE(r.Err);
  ASSERT_TRUE(r.Value);
  EXPECT_EQ(r.Value->StatusCode, 500);
  EXPECT_EQ(r.Value->Body, "boom");

  stub_.Answer("PUT", "/core/log/l1", {200, "application/json", "{oops"});
  util::json::Value result;
  r = client_->PutResp(ctx_, {}, client_->URL(Service::kCore, "core/log/l1"),
                       util::json::Value{{"a", 1}}, &result);
  EXPECT_TRUE(r.Err);
  ASSERT_TRUE(r.Value);  // the decoding error comes with the response
  EXPECT_EQ(r.Value->StatusCode, 200);

  r = client_->DeleteResp(ctx_, {{"x-request-project", "nobody"}},
                          client_->URL(Service::kCore, "core/log/l1"), nullptr);
  EXPECT_EQ(r.Err.Text(), "redis: nil");
  EXPECT_FALSE(r.Value);
}

TEST_F(ApiClientTest, BodyRules) {
  struct Case {
    std::string name;
    Header headers;
    util::json::Value data;
    std::string want_body;  // "!" for the unsupported error
  };
  const Case cases[] = {
      {"map as JSON, keys sorted",
       {},
       {{"b", "<&>"}, {"a", 1}},
       R"({"a":1,"b":"\u003c\u0026\u003e"})"},
      {"list as JSON", {}, util::json::Value::array({1, "x"}), R"([1,"x"])"},
      {"text unchanged", {}, "raw text", "raw text"},
      {"bytes unchanged",
       {},
       util::json::Value::binary({0x41, 0x00, 0x42}),
       std::string("A\0B", 3)},
      {"text with a non-JSON type", {{"Content-Type", "text/plain"}}, "a=1", "a=1"},
      {"number", {}, 3, "!"},
      {"boolean", {}, true, "!"},
      {"map with a non-JSON type", {{"Content-Type", "text/plain"}}, {{"a", 1}}, "!"},
  };
  for (const auto& c : cases) {
    stub_.ClearRequests();
    Error err = client_->SaveEvent(ctx_, c.headers, c.data, nullptr);
    if (c.want_body == "!") {
      EXPECT_EQ(err.Text(), "unsupported 'Body' type/value") << c.name;
      EXPECT_EQ(stub_.RequestCount(), 0u) << c.name;
    } else {
      EXPECT_FALSE(err) << c.name << ": " << err.Text();
      EXPECT_EQ(OnlyRequest().body, c.want_body) << c.name;
    }
  }
  // A value the encoder rejects is not sent either.
  stub_.ClearRequests();
  Error err = client_->SaveEvent(ctx_, {}, util::json::Value{{"x", std::nan("")}}, nullptr);
  EXPECT_TRUE(err);
  EXPECT_EQ(stub_.RequestCount(), 0u);
}

TEST_F(ApiClientTest, TransportFailuresAndTheTimeLimit) {
  // A port nobody listens on.
  auto closed = MakeClient("127.0.0.1:" + std::to_string(ostrel::testing::FreePort()), 0);
  Error err = closed->FindUserById(ctx_, {}, "u1", nullptr);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Text().starts_with("Get \"http://127.0.0.1:")) << err.Text();

  // A service that does not answer within Timeout seconds.
  auto quick = MakeClient(stub_.host(), 1);
  stub_.Answer("GET", "/core/user/slow", StubAnswer::Held());
  const auto start = std::chrono::steady_clock::now();
  err = quick->FindUserById(ctx_, {}, "slow", nullptr);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("timed out"), std::string::npos) << err.Text();
  EXPECT_GE(took, std::chrono::milliseconds(900));
  EXPECT_LT(took, std::chrono::seconds(5));
}

TEST_F(ApiClientTest, APasswordWrittenInTheHostIsMaskedInTransportErrors) {
  const std::string port = std::to_string(ostrel::testing::FreePort());
  auto client = MakeClient("apiuser:ApiHostPw-55k@127.0.0.1:" + port, 0);
  Error err = client->FindNodeById(ctx_, {}, "a7", nullptr);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Text().starts_with("Get \"http://apiuser:xxxxx@127.0.0.1:" + port +
                                     "/core/node/_id/a7\": "))
      << err.Text();
  EXPECT_EQ(err.Text().find("ApiHostPw-55k"), std::string::npos) << err.Text();
}

// ---- Addresses
// ------------------------------------------------------------------------------------

TEST_F(ApiClientTest, QueryTextsByteForByte) {
  QueryOption by_uid;
  by_uid.Filter["uid"] = "a b";
  ASSERT_FALSE(client_->FindUserQuery(ctx_, {}, by_uid, nullptr));
  QueryOption limit;
  limit.Limit = 10;
  ASSERT_FALSE(client_->FindWarnQuery(ctx_, {}, false, limit, nullptr));
  ASSERT_FALSE(client_->FindEventQuery(ctx_, {}, QueryOption{}, nullptr));
  ASSERT_FALSE(client_->FindWarnById(ctx_, {}, "w1", true, nullptr));

  const auto requests = stub_.Requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].path, "/core/user");
  EXPECT_EQ(requests[0].query, "query=%7B%22filter%22%3A%7B%22uid%22%3A%22a+b%22%7D%7D");
  EXPECT_EQ(requests[1].path, "/warning/warning");
  EXPECT_EQ(requests[1].query, "archive=false&query=%7B%22limit%22%3A10%7D");
  EXPECT_EQ(requests[2].query, "query=%7B%7D");
  EXPECT_EQ(requests[3].path, "/warning/warning/w1");
  EXPECT_EQ(requests[3].query, "archive=true");
}

TEST_F(ApiClientTest, QueryThatCannotBeEncodedIsNotSent) {
  QueryOption q;
  q.Filter["x"] = std::nan("");
  EXPECT_TRUE(client_->FindUserQuery(ctx_, {}, q, nullptr));
  EXPECT_EQ(client_->FindProjectQuery(ctx_, {}, {}, q, nullptr).Value, 400);
  EXPECT_EQ(stub_.RequestCount(), 0u);
}

TEST_F(ApiClientTest, MethodsAndPathsOfOperations) {
  const util::json::Value data = {{"k", "v"}};
  QueryOption q;
  q.Limit = 1;
  const std::string query = "query=%7B%22limit%22%3A1%7D";
  struct Case {
    std::string method;
    std::string path;
    std::string query;
    std::function<Error(Client&, const Header&)> call;
  };
  const Context& ctx = ctx_;
#define CALL(expr) [&](Client& c, const Header& h) { return c.expr; }
  // clang-format off
  const Case cases[] = {
      {"GET", "/core/node/_id/n1", "", CALL(FindNodeById(ctx, h, "n1", nullptr))},
      {"DELETE", "/core/node/n1", "", CALL(DelNodeById(ctx, h, "n1", nullptr))},
      {"GET", "/core/node/tag/n1", "", CALL(FindTagsById(ctx, h, "n1", nullptr))},
      {"PATCH", "/core/setting", "", CALL(UpdateSettingById(ctx, h, data, nullptr))},
      {"PUT", "/core/setting", "", CALL(ReplaceSettingById(ctx, h, data, nullptr))},
      {"GET", "/core/setting/s1", "", CALL(FindSettingById(ctx, h, "s1", nullptr))},
      {"GET", "/gateway/gateway/type/modbus", "", CALL(FindGatewayByType(ctx, h, "modbus", nullptr))},
      {"GET", "/core/department/d1", "", CALL(FindDepartmentById(ctx, h, "d1", nullptr))},
      {"GET", "/core/systemVariable", query, CALL(FindSystemVariableQuery(ctx, h, q, nullptr))},
      {"POST", "/event/eventHandler", "", CALL(SaveHandler(ctx, h, data, nullptr))},
      {"PATCH", "/ext/table/t1", "", CALL(UpdateTableById(ctx, h, "t1", data, nullptr))},
      {"PUT", "/flow/flowTask/f1", "", CALL(ReplaceFlowTaskById(ctx, h, "f1", data, nullptr))},
      {"DELETE", "/warning/warning/w1", "archive=false", CALL(DelWarnById(ctx, h, "w1", false, nullptr))},
      {"POST", "/warning/warning", "archive=true", CALL(SaveWarn(ctx, h, data, true, nullptr))},
      {"GET", "/core/data/latest", query, CALL(GetLatest(ctx, h, q, nullptr))},
      {"POST", "/core/data/latest", "", CALL(PostLatest(ctx, h, q, nullptr))},
      {"POST", "/core/data/query", "", CALL(PostQuery(ctx, h, q, nullptr))},
      {"POST", "/driver/driver/d1/command", "", CALL(ChangeCommand(ctx, h, "d1", data, nullptr))},
      {"POST", "/driver/driver/batchRun", "", CALL(BatchCommand(ctx, h, data, nullptr))},
      {"GET", "/ext/ext/t", query, CALL(FindExtQuery(ctx, h, "t", q, nullptr))},
      {"POST", "/ext/ext/t/many", "", CALL(SaveManyExt(ctx, h, "t", data, nullptr))},
      {"PATCH", "/ext/ext/many/t", query, CALL(UpdateManyExt(ctx, h, "t", q, data, nullptr))},
      {"DELETE", "/ext/ext/many/t", query, CALL(DelManyExt(ctx, h, "t", q, nullptr))},
      {"DELETE", "/ext/ext/t", "", CALL(DelExtAll(ctx, h, "t", nullptr))},
      {"PUT", "/ext/ext/t/r1", "", CALL(ReplaceExtById(ctx, h, "t", "r1", data, nullptr))},
      // Values from outside stay inside their one segment.
      {"GET", "/core/user/..%2Fnode%2Fn1", "", CALL(FindUserById(ctx, h, "../node/n1", nullptr))},
      {"GET", "/core/model/%2E%2E", "", CALL(FindModelById(ctx, h, "..", nullptr))},
      {"GET", "/ext/ext/%2E/a%3Fb%23c", "", CALL(FindExtById(ctx, h, ".", "a?b#c", nullptr))},
  };
  // clang-format on
#undef CALL
  for (const auto& c : cases) {
    stub_.ClearRequests();
    stub_.Answer(c.method, c.path, {200, "application/json", "{}"});
    EXPECT_FALSE(c.call(*client_, {{"x-request-project", "P"}})) << c.method << " " << c.path;
    const RecordedRequest req = OnlyRequest();
    EXPECT_EQ(req.method, c.method) << c.path;
    EXPECT_EQ(req.path, c.path);
    EXPECT_EQ(req.query, c.query) << c.path;
    EXPECT_EQ(req.Header("Authorization"), "Bearer tok-P") << c.path;
  }
  // The POST data forms carry the query object as their body instead.
  stub_.ClearRequests();
  ASSERT_FALSE(client_->PostLatest(ctx_, {}, q, nullptr));
  EXPECT_EQ(OnlyRequest().body, R"({"limit":1})");
}

// ---- Operations with their own request handling -----------------------------------------------

TEST_F(ApiClientTest, FindFlowTaskById) {
  util::json::Value result;
  StatusResult r =
      client_->FindFlowTaskById(ctx_, {{"x-request-project", "nobody"}}, "f1", &result);
  EXPECT_EQ(r.Value, 400);
  EXPECT_EQ(r.Err.Text(), "redis: nil");
  EXPECT_EQ(stub_.RequestCount(), 0u);

  struct Case {
    StubAnswer answer;
    int want_status;
    std::string want_error;  // "" for none, "*" for any
  };
  const Case cases[] = {
      {{200, "application/json", R"({"id":"f1"})"}, 200, ""},
      {{204, "application/json", ""}, 204, ""},
      {{404, "text/plain", " no such task \n"}, 404, "no such task"},
      {{200, "application/json", "{oops"}, 400, "*"},
  };
  for (const auto& c : cases) {
    stub_.Answer("GET", "/flow/flowTask/f1", c.answer);
    result = nullptr;
    r = client_->FindFlowTaskById(ctx_, {}, "f1", &result);
    EXPECT_EQ(r.Value, c.want_status) << c.answer.body;
    if (c.want_error.empty()) {
      EXPECT_FALSE(r.Err) << r.Err.Text();
    } else {
      ASSERT_TRUE(r.Err);
      if (c.want_error != "*") {
        EXPECT_EQ(r.Err.Text(), c.want_error);
      }
    }
  }
  EXPECT_EQ(stub_.Requests().front().Header("Request-Type"), "service");
  stub_.Answer("GET", "/flow/flowTask/f1", {200, "application/json", R"({"id":"f1"})"});
  ASSERT_EQ(client_->FindFlowTaskById(ctx_, {}, "f1", &result).Value, 200);
  EXPECT_EQ(result, (util::json::Value{{"id", "f1"}}));

  auto closed = MakeClient("127.0.0.1:" + std::to_string(ostrel::testing::FreePort()), 0);
  EXPECT_EQ(closed->FindFlowTaskById(ctx_, {}, "f1", &result).Value, 400);
}

TEST_F(ApiClientTest, DriverConfig) {
  const std::string path = "/driver/driver/d%2F1/s1/config";
  stub_.Answer("GET", path, {201, "text/plain", " created \n"});
  auto r = client_->DriverConfig(ctx_, {{"x-request-project", "P"}}, "d/1", "s1");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "请求状态:201,响应:created");

  stub_.Answer("GET", path, {200, "application/octet-stream", ""});
  r = client_->DriverConfig(ctx_, {{"x-request-project", "P"}}, "d/1", "s1");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(*r, "");

  stub_.Answer("GET", path, {200, "application/json", R"({"a":1})"});
  stub_.ClearRequests();
  r = client_->DriverConfig(ctx_, {{"x-request-project", "P"}, {"content-type", "text/plain"}},
                            "d/1", "s1");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, R"({"a":1})");  // raw bytes, not decoded
  const RecordedRequest req = OnlyRequest();
  EXPECT_EQ(req.Header("Content-Type"), "application/json");
  EXPECT_EQ(req.Header("X-Request-Project"), "P");
  EXPECT_EQ(req.Header("Authorization"), "Bearer tok-P");

  EXPECT_EQ(client_->DriverConfig(ctx_, {{"x-request-project", "nobody"}}, "d", "s").error().Text(),
            "redis: nil");
}

TEST_F(ApiClientTest, FindProjectQuery) {
  QueryOption q;
  q.Limit = 2;
  util::json::Value result = "untouched";
  StatusResult r = client_->FindProjectQuery(ctx_, {}, std::chrono::seconds(5), q, &result);
  EXPECT_EQ(r.Value, 200);  // no platform token: nothing to ask
  EXPECT_FALSE(r.Err);
  EXPECT_EQ(stub_.RequestCount(), 0u);
  EXPECT_EQ(result, "untouched");

  PutToken("baseToken", "Bearer", "tok-base", kStart + 3600);
  stub_.Answer("GET", "/spm/project", {200, "application/json", R"([{"id":"p1"}])"});
  r = client_->FindProjectQuery(ctx_, {{"X-Trace", "t"}}, std::chrono::seconds(5), q, &result);
  EXPECT_EQ(r.Value, 200);
  EXPECT_FALSE(r.Err) << r.Err.Text();
  EXPECT_EQ(result, util::json::Value::parse(R"([{"id":"p1"}])"));
  const RecordedRequest req = OnlyRequest();
  EXPECT_EQ(req.query, "query=%7B%22limit%22%3A2%7D");
  EXPECT_EQ(req.Header("Authorization"), "Bearer tok-base");
  EXPECT_EQ(req.Header("X-Trace"), "t");
  for (const char* absent : {"Request-Type", "X-Request-Project", "Content-Type", "Accept"}) {
    EXPECT_FALSE(req.HasHeader(absent)) << absent;
  }

  struct Case {
    StubAnswer answer;
    int want_status;
    std::string want_error;  // "*" for any
  };
  const Case cases[] = {
      {{204, "application/json", ""}, 204, ""},  // an error with an empty message
      {{201, "application/json", "[]"}, 201, "[]"},
      {{403, "text/plain", " denied\n"}, 403, "denied"},
      {{200, "application/json", "{oops"}, 500, "*"},
      {{200, "application/json", "[]", {}, true}, 500, "*"},  // beyond the time limit
  };
  for (const auto& c : cases) {
    stub_.Answer("GET", "/spm/project", c.answer);
    r = client_->FindProjectQuery(ctx_, {}, std::chrono::milliseconds(200), q, &result);
    EXPECT_EQ(r.Value, c.want_status) << c.answer.body;
    ASSERT_TRUE(r.Err) << c.answer.status;
    if (c.want_error != "*") {
      EXPECT_EQ(r.Err.Text(), c.want_error);
    }
  }

  ASSERT_FALSE(redis_->Command({"HSET", "authToken", "baseToken", "{bad"}).error);
  auto fresh = MakeClient(stub_.host(), 0);
  EXPECT_EQ(fresh->FindProjectQuery(ctx_, {}, {}, q, &result).Value, 400);
}

TEST_F(ApiClientTest, DataSourceProxy) {
  stub_.Answer("POST", "/ds/p/op%201", {302, "text/plain", "moved", {{"Location", "/elsewhere"}}});
  auto r = client_->DataSourceProxy(ctx_, {}, "op 1", util::json::Value{{"a", 1}});
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->StatusCode, 302);  // not followed
  EXPECT_EQ(r->HeaderValue("location"), "/elsewhere");
  const RecordedRequest req = OnlyRequest();
  EXPECT_EQ(req.body, R"({"a":1})");
  EXPECT_EQ(req.Header("X-Request-Project"), "default");
  EXPECT_EQ(req.Header("Request-Type"), "service");

  stub_.Answer("POST", "/ds/p/op%201", {500, "text/plain", " 100%d done\n"});
  r = client_->DataSourceProxy(ctx_, {}, "op 1", util::json::Value{{"a", 1}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "100%d done");

  stub_.Answer("POST", "/ds/p/op%201", {399, "text/plain", "fine"});
  EXPECT_TRUE(client_->DataSourceProxy(ctx_, {}, "op 1", "raw").ok());
}

}  // namespace
}  // namespace ostrel::api
