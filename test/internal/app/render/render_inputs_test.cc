// What `ostrel render` makes of its inputs before any job runs: an argument meant as a file that
// cannot be read is reported as such, never parsed as JSON text; and a failure message is printed
// so that no control character in it reaches the terminal.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>

#include "internal/app/render/render.h"
#include "test/support/process.h"

namespace ostrel::app::render {
namespace {

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

Outcome RenderOf(const std::string& header, const std::string& variables) {
  std::istringstream in;
  std::ostringstream out;
  std::ostringstream err;
  Outcome o;
  Options options;
  options.header = header;
  options.variables = variables;
  o.status = Render(options, in, out, err);
  o.out = out.str();
  o.err = err.str();
  return o;
}

constexpr const char* kHeader = R"({"url":"tcp://127.0.0.1:1","topic":"t","template":"${n}"})";
constexpr const char* kVariables = R"({"#project":"p","n":1})";

TEST(RenderInputs, AnArgumentMeantAsAFileThatCannotBeReadIsReportedAsSuch) {
  const std::string dir = testing::MakeTempDir("ostrel-render");
  // Reaches the directory without starting like a path: only its being a directory tells.
  const std::string relative_dir = std::filesystem::relative(dir).string();
  const struct {
    std::string arg;
    std::string reason;
  } cases[] = {
      {"./nope.json", "no such file or directory"},
      {"nope.json", "no such file or directory"},
      {"./nope", "no such file or directory"},
      {dir + "/nope", "no such file or directory"},
      {"~/nope-ostrel-render", "no such file or directory"},
      {dir, "is a directory"},
      {relative_dir, "is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg);
    Outcome header = RenderOf(c.arg, kVariables);
    EXPECT_EQ(header.status, 1);
    EXPECT_EQ(header.out, "");
    EXPECT_EQ(header.err, "render: --header: cannot read " + c.arg + ": " + c.reason + "\n");

    Outcome variables = RenderOf(kHeader, c.arg);
    EXPECT_EQ(variables.status, 1);
    EXPECT_EQ(variables.out, "");
    EXPECT_EQ(variables.err, "render: --variables: cannot read " + c.arg + ": " + c.reason + "\n");
  }
  testing::RemoveTree(dir);
}

TEST(RenderInputs, AFileIsReadAndJsonTextIsTakenAsItIs) {
  const std::string dir = testing::MakeTempDir("ostrel-render");
  testing::WriteFile(dir + "/header.json", kHeader);
  testing::WriteFile(dir + "/variables.json", kVariables);
  const Outcome files = RenderOf(dir + "/header.json", dir + "/variables.json");
  const Outcome texts = RenderOf(kHeader, kVariables);
  EXPECT_EQ(texts.status, 0) << texts.out << texts.err;
  EXPECT_EQ(files.status, 0) << files.out << files.err;
  EXPECT_EQ(files.out, texts.out);
  EXPECT_NE(texts.out.find("payload    1 byte \"1\"\n"), std::string::npos) << texts.out;
  testing::RemoveTree(dir);
}

// A failure message that carries the template's text carries its control characters too.
TEST(RenderInputs, AFailureMessageIsPrintedWithItsControlCharactersEscaped) {
  const std::string header =
      R"({"url":"tcp://127.0.0.1:1","topic":"t","template":"${nosuch}\n\u001b[2J\tend"})";
  const Outcome o = RenderOf(header, kVariables);
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "");
  ASSERT_FALSE(o.out.empty());
  EXPECT_EQ(o.out.find('\n'), o.out.size() - 1) << "one line: " << o.out;
  EXPECT_EQ(o.out.find('\x1b'), std::string::npos) << o.out;
  EXPECT_EQ(o.out.find('\t'), std::string::npos) << o.out;
  EXPECT_EQ(o.out.front(), '"') << o.out;
  EXPECT_NE(o.out.find(R"([${nosuch}\n\x1b[2J\tend])"), std::string::npos) << o.out;

  // A message without them is printed exactly as the engine gets it.
  const Outcome plain =
      RenderOf(R"({"url":"tcp://127.0.0.1:1","topic":"t","template":"${nosuch}"})", kVariables);
  EXPECT_EQ(plain.status, 1);
  EXPECT_NE(plain.out.find("[${nosuch}]"), std::string::npos) << plain.out;
  EXPECT_NE(plain.out.front(), '"') << plain.out;
}

}  // namespace
}  // namespace ostrel::app::render
