#include "service/api/address.h"

#include <gtest/gtest.h>

#include "service/api/client.h"

namespace ostrel::api {
namespace {

TEST(EscapeSegment, KeepsEveryValueInsideOneSegment) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"n1", "n1"},
      {"AZaz09-_.~", "AZaz09-_.~"},
      {"../user/u1", "..%2Fuser%2Fu1"},
      {"..", "%2E%2E"},
      {".", "%2E"},
      {"...", "..."},
      {"a b?c#d%e", "a%20b%3Fc%23d%25e"},
      {"$&+,:;=@", "$&+,:;=@"},
      {"é", "%C3%A9"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeSegment(c.in), c.want) << c.in;
}

TEST(FillPath, EscapesOnlyTheInsertedValues) {
  EXPECT_EQ(FillPath("ext/ext/%s/%s", {"t/1", ".."}), "ext/ext/t%2F1/%2E%2E");
  EXPECT_EQ(FillPath("ext/ext/many/%s", {"t"}), "ext/ext/many/t");
  EXPECT_EQ(FillPath("/ds/p/%s", {"op x"}), "/ds/p/op%20x");
}

TEST(EncodeParams, FormEncodingSortedByName) {
  EXPECT_EQ(QueryEscape("a b+c/~*é"), "a+b%2Bc%2F~%2A%C3%A9");
  EXPECT_EQ(EncodeParams({{"query", "{}"}, {"archive", "false"}}), "archive=false&query=%7B%7D");
}

TEST(JoinURL, OneSlashBetweenHostAndPath) {
  EXPECT_EQ(JoinURL("http", "h:1", "core/user", {}), "http://h:1/core/user");
  EXPECT_EQ(JoinURL("https", "h:1", "/ds/p/op", {}), "https://h:1/ds/p/op");
  EXPECT_EQ(JoinURL("http", "h", "core/user", {{"query", "{}"}}),
            "http://h/core/user?query=%7B%7D");
}

TEST(IsJSONContentType, MediaTypes) {
  const std::pair<std::string, bool> cases[] = {
      {"application/json", true},
      {"application/json; charset=utf-8", true},
      {"Application/JSON", true},
      {"text/json", true},
      {"application/problem+json", true},
      {"application/json-seq", true},
      {"text/plain", false},
      {"application/jsonx", false},
      {"image/json", false},
      {"", false},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(IsJSONContentType(in), want) << in;
}

TEST(TrimSpace, AsciiAndUnicodeSpaces) {
  EXPECT_EQ(TrimSpace(" not found\n"), "not found");
  EXPECT_EQ(TrimSpace("\t\r\n\v\f x y \xC2\xA0\xE3\x80\x80"), "x y");
  EXPECT_EQ(TrimSpace("\xE2\x80\x83\xE2\x80\x83"), "");
  EXPECT_EQ(TrimSpace("é"), "é");
}

TEST(CanonicalHeaderKey, CapitalisesWordsOfTokens) {
  EXPECT_EQ(CanonicalHeaderKey("x-request-project"), "X-Request-Project");
  EXPECT_EQ(CanonicalHeaderKey("CONTENT-TYPE"), "Content-Type");
  EXPECT_EQ(CanonicalHeaderKey("bad name"), "bad name");
}

TEST(QueryOption, LeavesOutAbsentAndEmptyFields) {
  QueryOption empty;
  EXPECT_EQ(*util::json::Marshal(empty), "{}");

  QueryOption q;
  q.Limit = 0;
  q.WithCount = false;
  q.Filter["uid"] = "a b";
  q.Pipeline = std::vector<PipelineStage>{{{"$match", util::json::Value{{"a", 1}}}}};
  EXPECT_EQ(*util::json::Marshal(q), R"({"limit":0,"filter":{"uid":"a b"},"withCount":false,)"
                                     R"("pipeline":[[{"Key":"$match","Value":{"a":1}}]]})");
}

TEST(ClientURL, DefaultEndpointPerServiceOrTheConfiguredHost) {
  Client defaults(Config{}, nullptr);
  EXPECT_EQ(defaults.config().Schema, "http");
  EXPECT_EQ(defaults.config().Timeout, 60);
  EXPECT_EQ(defaults.URL(Service::kCore, "core/user/u1"), "http://core:9000/core/user/u1");
  EXPECT_EQ(defaults.URL(Service::kEvent, "event/event"), "http://event:9000/event/event");

  const Config from_file{"", "", 0};
  auto provided = InitAPIClient(from_file, nullptr);
  EXPECT_EQ(provided->config().Schema, "http");
  EXPECT_EQ(provided->config().Timeout, 60);
  EXPECT_EQ(provided->config().Host, "");
  EXPECT_EQ(from_file.Schema, "");  // the configuration record keeps the file's values

  Client one_host(Config{"https", "api.local:8080", 5}, nullptr);
  EXPECT_EQ(one_host.config().Timeout, 5);
  EXPECT_EQ(one_host.URL(Service::kCore, "core/user/u1"), "https://api.local:8080/core/user/u1");
  EXPECT_EQ(one_host.URL(Service::kEvent, "event/event"), "https://api.local:8080/event/event");
}

}  // namespace
}  // namespace ostrel::api
