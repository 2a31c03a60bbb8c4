/*
 * Tests looking up secrets by name and putting them into a JSON configuration. Each test gets a
 * fresh temporary directory with one file per secret, plus one environment variable, so both kinds
 * of source can be opened on known contents. A Source is opened first, then asked directly or
 * handed to Resolve, which changes the JSON value in place and collects the secrets it used.
 */
#include "service/secrets/secrets.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace ostrel::secrets {
namespace {

class SecretsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this must be a writable array, not a pointer
    // to a literal.
    char pattern[] = "/tmp/ostrel-secrets-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    Write("pw", "s3cr3t\n");
    Write("user", "alice");
    Write("two-lines", "a\n\n");
    ::setenv("OSTREL_TEST_SECRET_token", "tok-1", 1);
  }
  void TearDown() override {
    std::filesystem::remove_all(dir_);
    ::unsetenv("OSTREL_TEST_SECRET_token");
  }
  void Write(const std::string& name, const std::string& text) {
    // Truncating lets a second call replace a secret, as the rotation check does; binary mode
    // keeps newlines as given.
    std::ofstream(dir_ + "/" + name, std::ios::binary | std::ios::trunc) << text;
  }
  Source FromDir() {
    auto source = Source::Open(dir_, "OSTREL_TEST_SECRET_");
    EXPECT_TRUE(source.ok());
    // After a failed open the test goes on with an unconfigured source, so that no missing value
    // is dereferenced.
    return source.ok() ? *source : Source();
  }

  std::string dir_;
};

TEST_F(SecretsTest, DirectoryLookUp) {
  const Source source = FromDir();
  struct Case {
    std::string name;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"pw", "s3cr3t"},      // one trailing newline dropped
      {"two-lines", "a\n"},  // only one
      {"user", "alice"},       {"missing", std::nullopt},
      {"token", std::nullopt},  // the directory wins over the prefix
      {"..", std::nullopt},    {".", std::nullopt},
      {"../pw", std::nullopt}, {"a/b", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = source.Lookup(c.name);
    // A missing or unacceptable name is a normal answer without a value, not an error. That
    // includes "../pw", although the file pw exists.
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.name;
  }
  // Read on each use: a rotated file is taken up.
  Write("pw", "rotated");
  EXPECT_EQ(*source.Lookup("pw"), std::optional<std::string>("rotated"));
}

TEST_F(SecretsTest, EnvironmentLookUp) {
  // An empty directory selects the environment, where the name is appended to the prefix. The
  // secret "pw" exists just as a file, so it is not found here.
  auto source = Source::Open("", "OSTREL_TEST_SECRET_");
  ASSERT_TRUE(source.ok());
  EXPECT_TRUE(source->configured());
  EXPECT_EQ(*source->Lookup("token"), std::optional<std::string>("tok-1"));
  EXPECT_EQ(*source->Lookup("pw"), std::nullopt);
  EXPECT_FALSE(Source().configured());
}

TEST_F(SecretsTest, UnreadableDirectoryNamesItsPath) {
  auto source = Source::Open(dir_ + "/none", "");
  ASSERT_FALSE(source.ok());
  EXPECT_NE(source.error().Text().find(dir_ + "/none"), std::string::npos) << source.error().Text();
}

// The name is whatever follows "secrets.", with spaces inside the braces ignored:
// "{{secrets.../pw}}" asks for "../pw". A secret used twice in one configuration is listed once in
// the values.
TEST_F(SecretsTest, ResolveReplacesReferencesInStrings) {
  const Source source = FromDir();
  struct Case {
    std::string config;
    std::string want;  // the config after, or the error
    Values values;     // what was resolved
  };
  const Case cases[] = {
      {R"({"url":"tcp://{{secrets.user}}:{{ secrets.pw }}@h:1","n":1})",
       R"({"n":1,"url":"tcp://alice:s3cr3t@h:1"})",
       {"alice", "s3cr3t"}},
      {R"({"a":["{{secrets.pw}}",{"b":"x{{secrets.pw}}y"}]})",
       R"({"a":["s3cr3t",{"b":"xs3cr3ty"}]})",
       {"s3cr3t"}},
      // Keys are left alone; other templates are for the next step.
      {R"({"{{secrets.pw}}":"{{x}} {{secretsx}} ${secrets.pw}"})",
       R"({"{{secrets.pw}}":"{{x}} {{secretsx}} ${secrets.pw}"})",
       {}},
      {R"({"p":"{{secrets.nope}}"})", R"(secret "nope" is not defined)", {}},
      {R"({"p":"{{secrets.../pw}}"})", R"(secret "../pw" is not defined)", {}},
  };
  for (const Case& c : cases) {
    util::json::Value v;
    ASSERT_FALSE(util::json::Unmarshal(c.config, v));
    Values values;
    Error err = Resolve(source, v, values);
    // In the error rows want is a message, not JSON, so the row ends before it would be parsed. An
    // unexpected error in another row fails this comparison.
    if (err) {
      EXPECT_EQ(err.Text(), c.want) << c.config;
      continue;
    }
    util::json::Value want;
    ASSERT_FALSE(util::json::Unmarshal(c.want, want)) << c.want;
    EXPECT_EQ(v, want) << c.config;
    EXPECT_EQ(values, c.values) << c.config;
  }
}

TEST_F(SecretsTest, WithoutSourceReferencesStayAsWritten) {
  util::json::Value v;
  ASSERT_FALSE(util::json::Unmarshal(R"({"p":"{{secrets.nope}} {{secrets.pw}}"})", v));
  const util::json::Value before = v;
  Values values;
  // With no source, even an undefined name is no error, unlike above.
  EXPECT_FALSE(Resolve(Source(), v, values));
  EXPECT_EQ(v, before);
  EXPECT_TRUE(values.empty());
}

}  // namespace
}  // namespace ostrel::secrets
