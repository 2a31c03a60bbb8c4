// Template matching and substitution on any text. The input is a mode byte, then the template; a
// NUL byte, when there is one, ends the template and starts the variables document (else a fixed
// document is used). Even modes substitute variable templates alone (TemplateVariable); odd modes
// run the whole substitution (TemplateParse) with scripts bounded to a few milliseconds. There is
// no platform client, so extra variables that need the platform fail without a network call.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "service/flow/script/script.h"
#include "service/flow/template.h"
#include "test/fuzz/fuzz_check.h"

namespace {

using namespace ostrel;

constexpr std::string_view kDoc =
    R"({"b":true,"e":"","f":1.5,"l":[1,"x"],"n":5,"o":{"a":1,"k":"v"},"s":"abc","z":null,)"
    R"("big":9007199254740993,"self":"${n}","#$time":"own time"})";

constexpr std::pair<std::string_view, std::string_view> kDelimiters[] = {
    {"${", "}"}, {"{{", "}}"}, {"{#", "#}"}, {"<js>", "</js>"}};

// Matches are in order, do not overlap, sit where they say, and hold their delimiters around a
// non-empty inner text without a line feed.
void CheckMatches(std::string_view s) {
  const flow::TemplateForm forms[] = {flow::TemplateForm::Reg, flow::TemplateForm::RegTemplate,
                                      flow::TemplateForm::RegScripts, flow::TemplateForm::RegJS};
  for (size_t f = 0; f < 4; ++f) {
    const auto [open, close] = kDelimiters[f];
    size_t end = 0;
    for (const flow::TemplateMatch& m : flow::FindAll(forms[f], s)) {
      FUZZ_CHECK(m.pos >= end);
      FUZZ_CHECK(m.pos + m.text.size() <= s.size());
      FUZZ_CHECK(s.substr(m.pos, m.text.size()) == m.text);
      FUZZ_CHECK(m.text.size() == open.size() + m.inner.size() + close.size());
      FUZZ_CHECK(m.text.substr(0, open.size()) == open);
      FUZZ_CHECK(m.text.substr(m.text.size() - close.size()) == close);
      FUZZ_CHECK(m.text.substr(open.size(), m.inner.size()) == m.inner);
      FUZZ_CHECK(!m.inner.empty());
      FUZZ_CHECK(m.inner.find('\n') == std::string_view::npos);
      end = m.pos + m.text.size();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  flow::script::SetScriptLimits({std::chrono::milliseconds(20), size_t{32} << 20});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool scripts = (data[0] & 1) != 0;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string_view variables = kDoc;
  if (const size_t nul = input.find('\0'); nul != std::string_view::npos) {
    variables = input.substr(nul + 1);
    input = input.substr(0, nul);
  }
  CheckMatches(input);
  const Context ctx = Context::Background();
  auto r = scripts ? flow::TemplateParse(flow::JobScope::Of(ctx, variables, nullptr), input)
                   : flow::TemplateVariable(flow::JobScope::Of(ctx, variables, nullptr), input);
  // A template that matches nothing comes back as it was.
  bool any = false;
  for (auto form : {flow::TemplateForm::Reg, flow::TemplateForm::RegTemplate}) {
    any = any || !flow::FindAll(form, input).empty();
  }
  if (scripts) {
    for (auto form : {flow::TemplateForm::RegScripts, flow::TemplateForm::RegJS}) {
      any = any || !flow::FindAll(form, input).empty();
    }
  }
  if (!any) FUZZ_CHECK(r.ok() && *r == util::json::Value(std::string(input)));
  return 0;
}
