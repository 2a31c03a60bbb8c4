#include "internal/app/config/loose.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace ostrel::app::config::loose {
namespace {

struct Sample {
  double F = 9;
  float G = 9;
  std::vector<int> L = {9};
  std::optional<int> O;
  std::string S = "keep";
  bool B = true;
  template <class Self, class V>
  static void Fields(Self& self, V&& v) {
    v("F", self.F);
    v("G", self.G);
    v("L", self.L);
    v("O", self.O);
    v("S", self.S);
    v("B", self.B);
  }
};

std::string Show(const Sample& s) {
  std::string l;
  for (int e : s.L) l += std::to_string(e) + ";";
  return std::to_string(s.F) + " " + std::to_string(s.G) + " [" + l + "] " +
         (s.O ? std::to_string(*s.O) : "-") + " " + s.S + " " + (s.B ? "true" : "false");
}

TEST(LooseDecode, ConvertsEachKindOrNamesTheKey) {
  struct Case {
    const char* tree;
    std::string want;
    std::vector<std::string> errs;
  };
  const Case cases[] = {
      {R"({})", "9.000000 9.000000 [9;] - keep true", {}},
      {R"({"f":"1.5","G":true,"l":"1,2","o":"7","s":2.5,"b":"0"})",
       "1.500000 1.000000 [1;2;] 7 2.5 false",
       {}},
      {R"({"F":"","G":2,"L":[3,"4"],"O":null,"S":false,"B":1})",
       "0.000000 2.000000 [3;4;] - 0 true",
       {}},
      {R"({"L":"","S":"x"})", "9.000000 9.000000 [] - x true", {}},
      {R"({"L":{}})", "9.000000 9.000000 [] - keep true", {}},
      {R"({"L":5})", "9.000000 9.000000 [5;] - keep true", {}},
      {R"({"F":"x","G":[1],"L":{"a":1},"O":"y","S":[],"B":"maybe"})",
       "9.000000 9.000000 [9;] - keep true",
       {"cannot parse 'F' as float: strconv.ParseFloat: parsing \"x\": invalid syntax",
        "'G' expected type 'float64', got unconvertible type '[]interface {}'",
        "'L': source data must be an array or slice, got map",
        "cannot parse 'O' as int: strconv.ParseInt: parsing \"y\": invalid syntax",
        "'S' expected type 'string', got unconvertible type '[]interface {}'",
        "cannot parse 'B' as bool: strconv.ParseBool: parsing \"maybe\": invalid syntax"}},
      {R"({"L":"1,x"})",
       "9.000000 9.000000 [1;0;] - keep true",
       {"cannot parse 'L[1]' as int: strconv.ParseInt: parsing \"x\": invalid syntax"}},
  };
  for (const Case& c : cases) {
    util::json::Value tree;
    ASSERT_FALSE(util::json::Unmarshal(c.tree, tree)) << c.tree;
    Sample s;
    std::vector<std::string> errs;
    Decode(tree, s, "", errs);
    EXPECT_EQ(Show(s), c.want) << c.tree;
    EXPECT_EQ(errs, c.errs) << c.tree;
  }
  Sample s;
  std::vector<std::string> errs;
  Decode(util::json::Value("text"), s, "Top", errs);
  EXPECT_EQ(errs, std::vector<std::string>{"'Top' expected a map, got 'string'"});
}

}  // namespace
}  // namespace ostrel::app::config::loose
