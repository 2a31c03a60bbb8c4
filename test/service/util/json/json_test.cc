/*
 * Pins down the JSON layer: the text Marshal writes, what Unmarshal accepts and what it makes of
 * numbers, how records and integers convert, and the exact wording of errors. Many values enter
 * through the Parse helper and are compared as text after the call under test, so reading and
 * writing are often covered together. An Error converts to true when something failed, which is
 * why success reads as EXPECT_FALSE. Records take part through a static Fields function that hands
 * their members to a visitor. Nesting is bounded at 1000 levels both when reading and when
 * writing.
 */
#include "service/util/json/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace ostrel::util::json {
namespace {

// A text that fails to parse is recorded as a test failure, but v is still returned and the
// calling test goes on with it.
Value Parse(std::string_view text) {
  Value v;
  EXPECT_FALSE(Unmarshal(text, v)) << text;
  return v;
}

TEST(Marshal, WritesLikeTheEngineConfiguration) {
  struct Case {
    Value in;
    std::string out;
  };
  const Case cases[] = {
      {Parse(R"({"b":1,"a":2,"c":3})"), R"({"a":2,"b":1,"c":3})"},
      {Value("a<b&c>"), R"("a\u003cb\u0026c\u003e")"},
      {Value("q\"\\\n\r\t\x01\x1f"), R"("q\"\\\n\r\t\u0001\u001f")"},
      {Value("中文 \xE2\x80\xA8"), "\"中文 \\u2028\""},
      {Value(std::string("bad\xff")), R"("bad\ufffd")"},
      {Parse(R"({"n":12})"), R"({"n":12})"},
      {Parse("9007199254740993"), "9007199254740993"},
      {Value(0.1), "0.1"},
      {Value(1.5), "1.5"},
      {Value(1e20), "100000000000000000000"},
      {Value(1e21), "1e+21"},
      {Value(1.5e21), "1.5e+21"},
      {Value(0.000001), "0.000001"},
      {Value(1e-7), "1e-7"},
      {Value(-2.5e-10), "-2.5e-10"},
      {Value(123456789.0), "123456789"},
      {Value(-0.0), "-0"},
      {Value(int64_t{-42}), "-42"},
      {Value(uint64_t{18446744073709551615u}), "18446744073709551615"},
      {Parse(R"([null,true,false,"x",[],{}])"), R"([null,true,false,"x",[],{}])"},
  };
  for (const auto& c : cases) {
    auto text = Marshal(c.in);
    ASSERT_TRUE(text.ok()) << c.out;
    EXPECT_EQ(*text, c.out);
  }
}

TEST(Marshal, RejectsNaNAndInfinity) {
  const std::pair<double, std::string> cases[] = {
      {std::nan(""), "json: unsupported value: NaN"},
      {std::numeric_limits<double>::infinity(), "json: unsupported value: +Inf"},
      {-std::numeric_limits<double>::infinity(), "json: unsupported value: -Inf"},
  };
  for (const auto& [d, text] : cases) {
    Value m = Value::object();
    // The number sits inside an object, so the refusal must come from the walk through the members
    // and not just from a check of the top value.
    m["x"] = d;
    auto r = Marshal(m);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(), text);
  }
}

TEST(Marshal, IndentsWithOneMemberPerLine) {
  // The indent is a single space per level, so the numbers inside "a" stand two spaces in. An
  // empty object stays on its line as {}.
  auto r = MarshalIndent(Parse(R"({"a":[1,2],"b":{},"c":{"d":null}})"), "", " ");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "{\n \"a\": [\n  1,\n  2\n ],\n \"b\": {},\n \"c\": {\n  \"d\": null\n }\n}");
  // Only an empty prefix is accepted; any other text there, such as "x", has to give an error.
  EXPECT_FALSE(MarshalIndent(Value(1), "x", " ").ok());
}

TEST(Unmarshal, NumbersBecomeDoublesAndErrorsAreValues) {
  Value v = Parse(R"({"n":12,"l":[1,-2,3.5]})");
  // Even 12 and -2, written without a fraction, are held as doubles, so code that asks for the
  // kind of a parsed number sees a float.
  EXPECT_TRUE(v["n"].is_number_float());
  EXPECT_EQ(v["n"].get<double>(), 12.0);
  EXPECT_TRUE(v["l"][1].is_number_float());
  Value bad;
  // Three ways to fail: text that ends too early, a bare word, and a complete value followed by
  // more text.
  EXPECT_TRUE(Unmarshal("{", bad));
  EXPECT_TRUE(Unmarshal("abc", bad));
  EXPECT_TRUE(Unmarshal("{} x", bad));
}

// Nesting as deep as a hostile job's variables must not overflow the stack: the text either fails
// to parse or prints back as it was.
TEST(Unmarshal, DeepNestingIsAnErrorOrReadsBack) {
  constexpr size_t kDepth = 100'000;
  const std::pair<std::string, std::string> shapes[] = {{"[", "]"}, {R"({"a":)", "}"}};
  for (const auto& [open, close] : shapes) {
    std::string text;
    for (size_t i = 0; i < kDepth; ++i) text += open;
    text += "1";
    for (size_t i = 0; i < kDepth; ++i) text += close;
    Value v;
    // An error is an accepted outcome here, so the shape is done. Only a text that was parsed has
    // to print back unchanged.
    if (Unmarshal(text, v)) continue;
    auto back = Marshal(v);
    ASSERT_TRUE(back.ok()) << open;
    EXPECT_EQ(*back, text);
  }
}

// Exponents start much earlier here than in Marshal: 123456 is plain but 1000000 prints as 1e+06,
// and 0.0001 is plain but 0.00001 prints as 1e-05. The exponent has at least two digits, strings
// lose their quotes, null prints as <nil>, and map keys are sorted.
TEST(PrintForm, PrintsLikeGoDefaultFormat) {
  const std::pair<Value, std::string> cases[] = {
      {Value(25.0), "25"},
      {Value(25.5), "25.5"},
      {Value(0.0001), "0.0001"},
      {Value(0.00001), "1e-05"},
      {Value(123456.0), "123456"},
      {Value(1000000.0), "1e+06"},
      {Value(1234567.0), "1.234567e+06"},
      {Value(1e21), "1e+21"},
      {Value(-1.5e-300), "-1.5e-300"},
      {Value(int64_t{6}), "6"},
      {Value("hello"), "hello"},
      {Value(true), "true"},
      {Value(), "<nil>"},
      {Parse(R"({"b":"x","a":1})"), "map[a:1 b:x]"},
      {Parse(R"([1,"two",true])"), "[1 two true]"},
      {Parse(R"({"t":21.5})"), "map[t:21.5]"},
      {Parse(R"([])"), "[]"},
      {Parse(R"({})"), "map[]"},
      {Parse(R"({"m":{"l":[null,{"z":0}]}})"), "map[m:map[l:[<nil> map[z:0]]]]"},
  };
  for (const auto& [v, text] : cases) EXPECT_EQ(PrintForm(v), text);
}

struct Inner {
  int64_t N = 0;
  // Self is deduced, so one member list binds to a const record as well as to one that is being
  // filled.
  template <class Self, class V>
  static void Fields(Self& self, V&& v) {
    v("n", self.N);
  }
};

// Has a member for each kind of field the record tests need: text, unsigned integers of two
// widths, a double, a bool, a free-form Value, an optional list, a nested record and a map.
struct Task {
  std::string Url;
  uint64_t Timeout = 0;
  uint8_t Qos = 0;
  double Ratio = 0;
  bool On = false;
  Value Template;
  std::optional<std::vector<std::string>> Tags;
  Inner In;
  std::map<std::string, int64_t> Counts;
  std::string Skip;
  // The order of these calls is the order of the keys in the written text. OmitEmpty on the last
  // one drops the key while the string is empty.
  template <class Self, class V>
  static void Fields(Self& self, V&& v) {
    v("url", self.Url);
    v("timeout", self.Timeout);
    v("qos", self.Qos);
    v("ratio", self.Ratio);
    v("on", self.On);
    v("template", self.Template);
    v("tags", self.Tags);
    v("in", self.In);
    v("counts", self.Counts);
    v("skip", self.Skip, OmitEmpty);
  }
};

TEST(Records, WriteInFieldOrderWithOmitEmpty) {
  Task t;
  t.Url = "tcp://h:1";
  t.Timeout = 30;
  // The keys are given as b, a and expected as a, b: a Value sorts its keys even inside a record,
  // whose own fields keep the order of Fields.
  t.Template = Parse(R"({"b":1,"a":"<"})");
  auto r = Marshal(t);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, R"({"url":"tcp://h:1","timeout":30,"qos":0,"ratio":0,"on":false,)"
                R"("template":{"a":"\u003c","b":1},"tags":null,"in":{"n":0},"counts":{}})");
  // The exact comparison above shows the key left out while Skip was empty; with one character in
  // it the key must appear.
  t.Skip = "x";
  EXPECT_NE(Marshal(t)->find(R"("skip":"x")"), std::string::npos);
}

TEST(Records, ReadKeysWithoutRegardToCaseAndIgnoreUnknownOnes) {
  Task u;
  // The text below has no "qos", so finding 7 afterwards shows that an absent key leaves its
  // member as it was.
  u.Qos = 7;
  ASSERT_FALSE(Unmarshal(
      R"({"URL":"u","TimeOut":30,"extra":1,"on":true,"tags":["x"],"ratio":0.5,"in":{"N":3},"counts":{"a":2}})",
      u));
  EXPECT_EQ(u.Url, "u");
  EXPECT_EQ(u.Timeout, 30u);
  EXPECT_EQ(u.Qos, 7);
  EXPECT_TRUE(u.On);
  EXPECT_EQ(u.Ratio, 0.5);
  ASSERT_TRUE(u.Tags.has_value());
  EXPECT_EQ(u.Tags->at(0), "x");
  EXPECT_EQ(u.In.N, 3);
  EXPECT_EQ(u.Counts.at("a"), 2);
}

// Each text breaks a single field. 256 is one more than a uint8_t holds, 1e+21 is beyond the
// uint64_t maximum of about 1.8e19, and "30" and "true" show that strings are not converted to
// numbers or bools.
TEST(Records, RejectValuesOfTheWrongKind) {
  const char* bad[] = {
      R"({"timeout":"30"})", R"({"timeout":-1})",    R"({"timeout":1.5})",
      R"({"qos":256})",      R"({"url":5})",         R"({"on":"true"})",
      R"({"in":[]})",        R"({"timeout":1e+21})", R"({"tags":"x,y"})",
  };
  for (const char* text : bad) {
    Task t;
    EXPECT_TRUE(Unmarshal(text, t)) << text;
  }
}

// The wording depends on what is wrong. 300 is a whole number too large for uint8_t, so it
// "overflows"; -1, 1.5 and 1e20 "cannot unmarshal" and are quoted in Marshal's form, 1e20 with all
// its digits. For other kinds only the kind is named. An empty path still prints as "field .".
TEST(FromValue, IntegerErrorsNameTheNumberTheFieldAndTheType) {
  struct Case {
    Value v;
    std::string path;
    std::string want;
  };
  const Case cases[] = {
      {Value(uint64_t{300}), ".qos", "json: number 300 overflows field .qos"},
      {Value(int64_t{-1}), ".timeout",
       "json: cannot unmarshal number -1 into field .timeout of type uint"},
      {Value(1.5), ".n", "json: cannot unmarshal number 1.5 into field .n of type uint"},
      {Value(1e20), ".n",
       "json: cannot unmarshal number 100000000000000000000 into field .n of type uint"},
      {Value("30"), "", "json: cannot unmarshal string into field . of type uint"},
      {Value(true), ".n", "json: cannot unmarshal bool into field .n of type uint"},
  };
  for (const Case& c : cases) {
    // Starts at a value no row contains, so the check at the end of the loop proves that a failed
    // conversion leaves the target untouched.
    uint8_t out = 7;
    const Error err = FromValue(c.v, out, c.path);
    ASSERT_TRUE(err) << c.want;
    EXPECT_EQ(err.Text(), c.want);
    EXPECT_EQ(out, 7);
  }
  // 1 << 40 is 1099511627776, far above the int32_t maximum of 2147483647. A signed target words
  // this as "cannot unmarshal" with type int, not as an overflow.
  int32_t small = 0;
  EXPECT_EQ(FromValue(Value(int64_t{1} << 40), small, ".s").Text(),
            "json: cannot unmarshal number 1099511627776 into field .s of type int");
}

TEST(CopyByJson, ConvertsThroughJsonText) {
  // "URL" reaching the member written as "url" shows that the copy follows the record reader's
  // rules for keys.
  Value src = Parse(R"({"URL":"tcp://x","qos":1,"template":{"t":21.5}})");
  Task dst;
  ASSERT_FALSE(CopyByJson(&dst, &src));
  EXPECT_EQ(dst.Url, "tcp://x");
  EXPECT_EQ(dst.Qos, 1);
  EXPECT_EQ(PrintForm(dst.Template), "map[t:21.5]");

  Task* no_dst = nullptr;
  const Value* no_src = nullptr;
  // Each call passes one null pointer beside one good pointer, so the message must name the right
  // side.
  EXPECT_EQ(CopyByJson(no_dst, &src).Text(), "dst cannot be nil");
  EXPECT_EQ(CopyByJson(&dst, no_src).Text(), "src cannot be nil");

  Value nan = Value::object();
  nan["x"] = std::nan("");
  // rfind with position 0 can only match at the start, so this tests the prefix, which tells a
  // failure to write src from a failure to read into dst, and leaves the rest of the text open.
  EXPECT_EQ(CopyByJson(&dst, &nan).Text().rfind("unable to marshal src: ", 0), 0u);
  Value text_timeout = Parse(R"({"timeout":"30"})");
  EXPECT_EQ(CopyByJson(&dst, &text_timeout).Text().rfind("unable to unmarshal into dst: ", 0), 0u);
}

// The documented nesting bound.
constexpr int kBound = 1000;

// Text of depth levels of nested lists around 1.
std::string NestedLists(int depth) {
  return std::string(static_cast<size_t>(depth), '[') + "1" +
         std::string(static_cast<size_t>(depth), ']');
}

// A value of depth levels of nested lists, built without recursion.
Value NestedValue(int depth) {
  Value v = 1.0;
  for (int i = 0; i < depth; ++i) {
    Value outer = Value::array();
    // Each level takes over the nest below it by move, so building 50000 levels does not copy all
    // the earlier ones at every step.
    outer.push_back(std::move(v));
    v = std::move(outer);
  }
  return v;
}

// The bound is inclusive: 1000 levels parse and print back, 1001 do not.
TEST(Unmarshal, NestingBeyondTheBoundIsAnErrorNotACrash) {
  Value v;
  ASSERT_FALSE(Unmarshal(NestedLists(kBound), v));
  auto back = Marshal(v);
  ASSERT_TRUE(back.ok()) << back.error().Text();
  EXPECT_EQ(*back, NestedLists(kBound));

  // Lists and objects count alike, so one object around 1000 lists is level 1001 and is refused.
  // The text of 50000 opening brackets never closes, yet must report the depth and not the missing
  // end, so the bound has to act while reading.
  const std::string deep[] = {
      NestedLists(kBound + 1),
      NestedLists(50000),
      std::string(50000, '['),
      "{\"a\":" + NestedLists(kBound) + "}",
  };
  for (const std::string& text : deep) {
    Error err = Unmarshal(text, v);
    ASSERT_TRUE(err) << text.size();
    EXPECT_EQ(err.Text(), "json: value nested deeper than 1000 levels");
  }
}

// Values can also be built in code without passing through Unmarshal, so writing needs its own
// bound, with the same limit and the same message.
TEST(Marshal, RefusesValuesNestedBeyondTheBound) {
  EXPECT_TRUE(Marshal(NestedValue(kBound)).ok());
  for (const int depth : {kBound + 1, 50000}) {
    auto r = Marshal(NestedValue(depth));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(), "json: value nested deeper than 1000 levels");
  }
}

// A double has 53 significant bits, so 9007199254740993, which is 2^53 + 1, would become
// 9007199254740992. Integers beyond 2^53 that fit 64 bits must therefore be kept as integers,
// including those nested in objects and lists.
TEST(Unmarshal, IntegersKeepEveryDigit) {
  const char* exact[] = {
      "9007199254740993",
      "-9007199254740993",
      "12345678901234567890",
      "18446744073709551615",
      "9223372036854775807",
      "-9223372036854775807",
      // Beyond 2^53 even the integers a double holds exactly print rounded from a double.
      "-9223372036854775808",
      "9223372036854775808",
      "1152921504606846976",
      R"({"id":12345678901234567890,"l":[9007199254740993,1]})",
  };
  for (const char* text : exact) {
    auto back = Marshal(Parse(text));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, text);
  }
  // Integers up to 2^53 are doubles, as every JSON number is one; so are those beyond 64 bits.
  for (const char* text :
       {"12", "-7", "9007199254740992", "-9007199254740992", "18446744073709551616"}) {
    EXPECT_TRUE(Parse(text).is_number_float()) << text;
  }
  Task t;
  // Neither number has an exact double, so both fields come out right only if no double is used on
  // the way.
  ASSERT_FALSE(Unmarshal(R"({"timeout":18446744073709551615,"in":{"n":-9007199254740993}})", t));
  EXPECT_EQ(t.Timeout, 18446744073709551615u);
  EXPECT_EQ(t.In.N, -9007199254740993);
}

// Integers kept exactly still print like doubles, with an exponent but with all their digits:
// 9007199254740993 ends in 3, where its double would end in 2. Trailing zeros go, so
// 12345678901234567890 ends in ...789e+19.
TEST(PrintForm, ExactIntegersPrintInTheFormOfTheirDouble) {
  const std::pair<std::string, std::string> cases[] = {
      {"9007199254740993", "9.007199254740993e+15"},
      {"-9007199254740993", "-9.007199254740993e+15"},
      {"12345678901234567890", "1.234567890123456789e+19"},
      {"-9223372036854775808", "-9.223372036854775808e+18"},
      {"9007199254740992", "9.007199254740992e+15"},
      {"1000000", "1e+06"},
      {R"({"id":9007199254740993})", "map[id:9.007199254740993e+15]"},
  };
  for (const auto& [text, form] : cases) EXPECT_EQ(PrintForm(Parse(text)), form) << text;
}

// The marker LEAKME-1 stands at or near a different syntax error in each text: in an unclosed
// string, as a bare word, after the end of the document, before a broken escape. Documents may
// hold passwords, so an error may tell where and how the text is broken but must not quote it.
TEST(Unmarshal, ErrorsNamePositionAndKindButNeverTheInput) {
  const std::string cases[] = {
      R"({"url":"tcp://h:1","password":"LEAKME-1)",
      R"({"password":LEAKME-1})",
      R"({"a":"x"} "LEAKME-1")",
      R"({"a":"LEAKME-1\u12"})",
      "[\"LEAKME-1\x01\"]",
      R"({"a":1,"LEAKME-1"})",
      R"(["LEAKME-1",tru])",
      R"({"a":-LEAKME-1})",
  };
  for (const std::string& text : cases) {
    Value v;
    Error err = Unmarshal(text, v);
    ASSERT_TRUE(err) << text;
    EXPECT_EQ(err.Text().find("LEAKME"), std::string::npos) << err.Text();
    EXPECT_TRUE(err.Text().starts_with("json: ")) << err.Text();
    EXPECT_NE(err.Text().find("line 1, column "), std::string::npos) << err.Text();
  }
  Value v;
  // The text has 21 characters, and the missing quote is reported one past them, at column 22.
  EXPECT_EQ(Unmarshal(R"({"password":"LEAKME-1)", v).Text(),
            "json: parse error at line 1, column 22: syntax error while parsing value - invalid "
            "string: missing closing quote");
}

}  // namespace
}  // namespace ostrel::util::json
