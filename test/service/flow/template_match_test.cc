// The template matcher against a regex engine with lazy quantifiers, and on the cases that show
// its rules.
#include <gtest/gtest.h>

#include <random>
#include <regex>
#include <string>
#include <vector>

#include "service/flow/template.h"

namespace ostrel::flow {
namespace {

// The reference patterns. "[^\n]" stands for Go's ".", which (unlike std::regex's) matches "\r".
const std::regex& Reference(TemplateForm form) {
  // Each pattern is compiled once, on the first call. Group 1 is the inner text, and "+?" takes at
  // least one character before it looks for the closer, so "${}" has no match while "${}}" has the
  // inner text "}".
  static const std::regex reg(R"(\$\{([^\n]+?)\})");
  static const std::regex tmpl(R"(\{\{([^\n]+?)\}\})");
  static const std::regex scripts(R"(\{#([^\n]+?)#\})");
  static const std::regex js(R"(<js>([^\n]+?)</js>)");
  switch (form) {
    case TemplateForm::Reg:
      return reg;
    case TemplateForm::RegTemplate:
      return tmpl;
    case TemplateForm::RegScripts:
      return scripts;
    case TemplateForm::RegJS:
      return js;
  }
  // Reached only when form is none of the four enumerators.
  return reg;
}

// One match as owned strings plus the byte offset of its opener, so results of both matchers
// compare with ==.
struct Flat {
  std::string text, inner;
  size_t pos;
  bool operator==(const Flat&) const = default;
};

std::vector<Flat> Ours(TemplateForm form, const std::string& s) {
  std::vector<Flat> out;
  for (const TemplateMatch& m : FindAll(form, s)) {
    out.push_back({std::string(m.text), std::string(m.inner), m.pos});
  }
  return out;
}

// The iterator resumes behind the previous match, so matches never overlap. It refers to s and
// stops when it equals a default-constructed iterator.
std::vector<Flat> Theirs(TemplateForm form, const std::string& s) {
  std::vector<Flat> out;
  for (auto it = std::sregex_iterator(s.begin(), s.end(), Reference(form));
       it != std::sregex_iterator(); ++it) {
    out.push_back({it->str(0), it->str(1), static_cast<size_t>(it->position(0))});
  }
  return out;
}

// The forms that the generated comparison runs; a form left out here is not compared with the
// regex.
constexpr TemplateForm kForms[] = {TemplateForm::Reg, TemplateForm::RegTemplate,
                                   TemplateForm::RegScripts, TemplateForm::RegJS};

TEST(TemplateMatch, AgreesWithLazyRegexOnGeneratedStrings) {
  // Pieces chosen so that delimiters meet, nest, break and overlap often.
  const std::vector<std::string> pieces = {"$",  "{",  "}",  "#",  "<js>",        "</js>", "<",
                                           "/",  "j",  "a",  "\n", "\r",          " ",     "${",
                                           "}}", "{#", "#}", "{{", "\xE4\xB8\xAD"};
  // The fixed seed makes a failure repeatable with the same standard library; another library may
  // map the same numbers to other pieces.
  std::mt19937 rng(20211201);
  std::uniform_int_distribution<size_t> piece(0, pieces.size() - 1);
  // Zero pieces are allowed, so the empty string is tried too.
  std::uniform_int_distribution<int> length(0, 14);
  int matched = 0;
  for (int i = 0; i < 15000; ++i) {
    std::string s;
    for (int n = length(rng); n > 0; --n) s += pieces[piece(rng)];
    for (const TemplateForm form : kForms) {
      const std::vector<Flat> ours = Ours(form, s);
      ASSERT_EQ(ours, Theirs(form, s)) << "form " << static_cast<int>(form) << " on [" << s << "]";
      matched += static_cast<int>(ours.size());
    }
  }
  // Without this floor, two matchers that find nothing would also agree.
  EXPECT_GT(matched, 3000) << "the generator must exercise real matches";
}

TEST(TemplateMatch, Rules) {
  struct Case {
    TemplateForm form;
    std::string s;
    std::vector<std::string> inners;
  };
  // A match starts at the leftmost opener and ends at the first closer after one character:
  // "${${x}}" opens at 0 and closes at the first "}", giving "${x" and leaving one "}" outside. In
  // "{##}" the second "#" is needed as inner text, so no "#}" remains to close it; "{###}" has one
  // "#" to spare.
  const Case cases[] = {
      {TemplateForm::Reg, "${a}${b}", {"a", "b"}},
      {TemplateForm::Reg, "${}", {}},
      {TemplateForm::Reg, "${}}", {"}"}},
      {TemplateForm::Reg, "${a\nb}", {}},
      {TemplateForm::Reg, "${a\rb}", {"a\rb"}},
      {TemplateForm::Reg, "${ n }", {" n "}},
      {TemplateForm::Reg, "${${x}}", {"${x"}},
      {TemplateForm::Reg, "$${x}", {"x"}},
      {TemplateForm::RegTemplate, "{{a}b}}", {"a}b"}},
      {TemplateForm::RegTemplate, "{{{a}}}", {"{a"}},
      {TemplateForm::RegScripts, "{##}", {}},
      {TemplateForm::RegScripts, "{###}", {"#"}},
      {TemplateForm::RegScripts, "${#$time} and {#${n}#}", {"$time} and {#${n}"}},
      {TemplateForm::RegJS, "<js>1</js><js>2</js>", {"1", "2"}},
      {TemplateForm::RegJS, "<js></js></js>", {"</js>"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> got;
    for (const TemplateMatch& m : FindAll(c.form, c.s)) got.emplace_back(m.inner);
    EXPECT_EQ(got, c.inners) << c.s;
  }
}

}  // namespace
}  // namespace ostrel::flow
