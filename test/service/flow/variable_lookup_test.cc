// Variable path lookup on the variables document: what a path reaches, and the text and typed
// forms of the result.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "service/flow/variable.h"

namespace ostrel::flow {
namespace {

// The variables document the examples are written against.
constexpr std::string_view kDoc =
    R"({"b":true,"f":1.5,"l":[1,"x"],"n":5,"o":{"a":1,"k":"v"},"s":"abc","t":1e+21,"z":null})";

// One lookup in kDoc and what it must give: the kind, the text form and the JSON value of the
// typed form.
struct FormCase {
  std::string path;
  Kind kind;
  std::string text;
  util::json::Value typed;
};

TEST(VariableLookup, TextAndTypedFormsOfTheDocumentExamples) {
  const FormCase cases[] = {
      {"n", Kind::Number, "5", 5.0},
      {"f", Kind::Number, "1.5", 1.5},
      {"s", Kind::String, "abc", "abc"},
      {"b", Kind::True, "true", true},
      {"z", Kind::Null, "", nullptr},
      {"o", Kind::JSON, R"({"a":1,"k":"v"})", util::json::Value{{"a", 1.0}, {"k", "v"}}},
      {"l", Kind::JSON, R"([1,"x"])", util::json::Value::array({1.0, "x"})},
      {"t", Kind::Number, "1000000000000000000000", 1e21},
      {"o.k", Kind::String, "v", "v"},
      {"o.a", Kind::Number, "1", 1.0},
      {"l.0", Kind::Number, "1", 1.0},
      {"l.1", Kind::String, "x", "x"},
  };
  for (const FormCase& c : cases) {
    SCOPED_TRACE(c.path);
    std::optional<LookupResult> r = LookupPath(kDoc, c.path);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->kind, c.kind);
    EXPECT_EQ(r->TextForm(), c.text);
    EXPECT_EQ(r->TypedForm(), c.typed);
    // The stored type is checked apart from the value, so an integer 5 in place of 5.0 fails here
    // whatever the equality above makes of it.
    if (c.typed.is_number()) {
      EXPECT_TRUE(r->TypedForm().is_number_float()) << "numbers are typed as doubles";
    }
  }
}

// Each path breaks off for a reason of its own: "l.2" is one past the end of a two-element array,
// "o.k.deeper" and "n.0" try to go below a scalar, and "z.a" below null.
TEST(VariableLookup, PathsThatReachNothing) {
  const char* missing[] = {
      "missing", "o.x", "o.k.deeper", "l.2", "l.-1", "l.x", "n.0", "s.0", "z.a",
      "O",   // keys are exact, case included
      "o.",  // empty component: no member ""
      "",    // no member "" at the top
      "l.01x",
  };
  for (const char* path : missing) {
    EXPECT_FALSE(LookupPath(kDoc, path).has_value()) << path;
  }
}

TEST(VariableLookup, ComponentsAreExactKeys) {
  // "#", "$", ",", blanks and escapes carry no path syntax; only "." splits.
  const std::string doc =
      R"({"#project":"p1","#$time":"t","a,b":1," sp ":2,"q\"k":3,"uni\u00e9":4,"":5,)"
      R"("x":{"#project":"inner","7":"seven"},"arr":[{"k":[10,{"m":"deep"}]}]})";
  // The container decides what a component means: "7" is a member name in the object x, while "0"
  // is an index in arr. "arr.0.k.1.m" goes through element 0, its member k, element 1 of that and
  // its member m to "deep". The empty path is one empty component, so here it finds the member ""
  // that kDoc lacks.
  const std::pair<const char*, std::string> cases[] = {
      {"#project", "p1"}, {"#$time", "t"},         {"a,b", "1"},        {" sp ", "2"},
      {"q\"k", "3"},      {"uni\xC3\xA9", "4"},    {"", "5"},           {"x.#project", "inner"},
      {"x.7", "seven"},   {"arr.0.k.1.m", "deep"}, {"arr.0.k.0", "10"},
  };
  for (const auto& [path, text] : cases) {
    std::optional<LookupResult> r = LookupPath(doc, path);
    ASSERT_TRUE(r.has_value()) << path;
    EXPECT_EQ(r->TextForm(), text) << path;
  }
}

TEST(VariableLookup, WhitespaceEscapesAndRawText) {
  const std::string doc =
      "{ \"a\" : { \"s\" : \"line\\nbreak \\\"q\\\" \\ud83d\\ude00 \\u4e2d\" ,"
      " \"l\" : [ 1 , 2 ] } , \"e\" : -0.0 , \"neg\" : -12 , \"big\": 12345678901234567890 }";
  std::optional<LookupResult> s = LookupPath(doc, "a.s");
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->str, "line\nbreak \"q\" \xF0\x9F\x98\x80 \xE4\xB8\xAD");
  // The raw text is the slice of the document as written, inner blanks included, not a fresh
  // serialization.
  EXPECT_EQ(LookupPath(doc, "a.l")->raw, "[ 1 , 2 ]");
  EXPECT_EQ(LookupPath(doc, "a.l.1")->TextForm(), "2");
  // The sign of negative zero survives while its fraction is dropped.
  EXPECT_EQ(LookupPath(doc, "e")->TextForm(), "-0");
  EXPECT_EQ(LookupPath(doc, "neg")->TextForm(), "-12");
  // An integer literal prints as written even beyond a double's precision.
  EXPECT_EQ(LookupPath(doc, "big")->TextForm(), "12345678901234567890");
}

// In the last document "b" does stand in the text, but after a missing comma, so the lookup has to
// notice the broken separator and not just scan for the key.
TEST(VariableLookup, MalformedDocumentsFindNothing) {
  for (const char* doc :
       {"", "null", "[", "{", R"({"a")", R"({"a":)", R"({"a":"x)", "5", R"({"a":1 "b":2})"}) {
    EXPECT_FALSE(LookupPath(doc, "b").has_value()) << doc;
  }
}

TEST(VariableLookup, PlainDecimalText) {
  // 0.1 + 0.2 needs 17 significant digits to read back exactly, and 5e-324, the smallest positive
  // double, needs 323 zeros after the point before its only digit.
  const std::pair<double, const char*> cases[] = {
      {1e21, "1000000000000000000000"},
      {1e-7, "0.0000001"},
      {1.5, "1.5"},
      {0.1 + 0.2, "0.30000000000000004"},
      {-2.5e-3, "-0.0025"},
      {123456789.125, "123456789.125"},
      {1.5e22, "15000000000000000000000"},
      {5e-324,
       "0."
       "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "000000000000000000000000000000000000000000000000005"},
      {0.0, "0"},
      {100.0, "100"},
  };
  for (const auto& [d, text] : cases) EXPECT_EQ(FormatPlainDecimal(d), text);

  // Whatever the magnitude, the text reads back to the same double.
  std::mt19937_64 rng(7);
  for (int i = 0; i < 20000; ++i) {
    double d;
    // Random bit patterns spread over all exponents, denormals included, which random values from
    // a range would hardly do. The fixed seed makes a failure repeatable.
    const uint64_t bits = rng();
    std::memcpy(&d, &bits, sizeof d);
    // Infinities and NaNs have no decimal digits to compare.
    if (!std::isfinite(d)) continue;
    const std::string text = FormatPlainDecimal(d);
    ASSERT_EQ(text.find_first_of("eE"), std::string::npos) << text;
    ASSERT_EQ(std::strtod(text.c_str(), nullptr), d) << text;
  }
}

}  // namespace
}  // namespace ostrel::flow
