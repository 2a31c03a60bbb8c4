// How the authentication strategy follows from the Zeebe settings: named (in any case) or
// inferred from the credentials given, and refused with the keys named when it cannot be.
#include "service/init/zeebe/auth_strategy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "service/config/config.h"
#include "service/init/zeebe/zeebe.h"

namespace ostrel::init::zeebe {
namespace {

using ::testing::HasSubstr;

// A row fills the five settings, resolves them and expects either a strategy or a refusal. Rows
// that expect a refusal give want as {}, a filler that is not compared.
TEST(ResolveAuthStrategy, NamedOrInferredFromTheCredentials) {
  const struct {
    const char* name;
    std::string strategy, client_id, client_secret, user, password;
    AuthStrategy want = AuthStrategy::kNone;
    // Null means that the row must resolve. Otherwise a part of the message is enough, so a row
    // can pin just the key that the refusal has to name.
    const char* error = nullptr;  // what the refusal names
  } cases[] = {
      {"no credentials", "", "", "", "", "", AuthStrategy::kNone},
      {"OAuth credentials", "", "id", "secret", "", "", AuthStrategy::kOAuth},
      {"a secret without a client id asks no token", "", "", "secret", "", "", AuthStrategy::kNone},
      {"Basic credentials", "", "", "", "demo", "pw", AuthStrategy::kBasic},
      {"both kinds", "", "id", "secret", "demo", "pw", {}, "Zeebe.ClientId and Zeebe.BasicAuth"},
      {"both kinds, Basic password alone", "", "id", "", "", "pw", {}, "Zeebe.AuthStrategy"},
      {"a Basic password without a user", "", "", "", "", "pw", {}, "Zeebe.BasicAuthUsername"},
      {"a Basic user without a password", "", "", "", "demo", "", {}, "Zeebe.BasicAuthPassword"},
      {"BASIC named beside OAuth ones", "basic", "id", "secret", "demo", "pw",
       AuthStrategy::kBasic},
      {"OAUTH named beside Basic ones", "OAuth", "id", "secret", "demo", "pw",
       AuthStrategy::kOAuth},
      {"NONE named beside both", "NONE", "id", "secret", "demo", "pw", AuthStrategy::kNone},
      {"BASIC without its credentials", "BASIC", "id", "secret", "", "", {}, "BasicAuthUsername"},
      {"OAUTH without a client id", "OAUTH", "", "", "demo", "pw", {}, "Zeebe.ClientId: needed"},
      {"a strategy of the SDKs this client lacks",
       "BEARER",
       "",
       "",
       "",
       "",
       {},
       "Zeebe.AuthStrategy: \"BEARER\" is not NONE, OAUTH or BASIC"},
  };
  // The settings object is made anew for each row, so no credential of one row reaches the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config::Zeebe cfg;
    cfg.AuthStrategy = c.strategy;
    cfg.ClientId = c.client_id;
    cfg.ClientSecret = c.client_secret;
    cfg.BasicAuthUsername = c.user;
    cfg.BasicAuthPassword = c.password;
    auto got = ResolveAuthStrategy(cfg);
    // The refusal branch leaves the row early, because a failed result holds no value for the
    // comparison below to read.
    if (c.error != nullptr) {
      ASSERT_FALSE(got.ok());
      EXPECT_THAT(got.error().Text(), HasSubstr(c.error));
      continue;
    }
    // An assertion and not an expectation: going on to read *got after a failure would read a
    // value that is not there.
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(*got, c.want);
  }
}

// The client options carry only the credentials of the strategy: one authorization header.
TEST(ClientOptionsFrom, CarriesTheCredentialsOfTheStrategyOnly) {
  // Both kinds of credentials are set at once, so an empty field in the options shows that the
  // strategy left it out and not that it was missing from the settings. No client secret is set,
  // and OAUTH is accepted all the same.
  config::Zeebe cfg;
  cfg.ClientId = "id";
  cfg.AuthorizationServerUrl = "http://127.0.0.1:1/token";
  cfg.BasicAuthUsername = "demo";
  cfg.BasicAuthPassword = "pw";
  cfg.AuthStrategy = "BASIC";
  auto basic = ClientOptionsFrom(cfg);
  ASSERT_TRUE(basic.ok()) << basic.error().Text();
  EXPECT_EQ(basic->Basic.Username, "demo");
  EXPECT_EQ(basic->Basic.Password, "pw");
  EXPECT_EQ(basic->OAuth.ClientId, "");
  // Only the strategy changes on the same settings, so the two results differ by nothing else:
  // first the Basic pair without a client id, then the client id without a Basic user.
  cfg.AuthStrategy = "OAUTH";
  auto oauth = ClientOptionsFrom(cfg);
  ASSERT_TRUE(oauth.ok()) << oauth.error().Text();
  EXPECT_EQ(oauth->OAuth.ClientId, "id");
  EXPECT_EQ(oauth->Basic.Username, "");
  // Both kinds without a strategy fail the maker with its prefix.
  cfg.AuthStrategy.clear();
  // This goes through NewZeebe and not ClientOptionsFrom, because the expected text includes the
  // prefix that the maker puts before the refusal. With the strategy cleared, the client id and
  // the Basic user are both still set, which is the ambiguous case.
  auto refused = NewZeebe(cfg);
  ASSERT_FALSE(refused.ok());
  EXPECT_THAT(refused.error().Text(),
              HasSubstr("创建流程引擎客户端错误: Zeebe.ClientId and Zeebe.BasicAuthUsername"));
}

}  // namespace
}  // namespace ostrel::init::zeebe
