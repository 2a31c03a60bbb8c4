/*
 * Replaces the templates in a configuration string with values from a job, in two passes. Script
 * templates are evaluated and replaced first, and the resulting text then goes through variable
 * substitution. Either pass returns a typed value at once when the string is nothing but its one
 * template, and stops at the first error.
 */
#include "service/flow/template.h"

#include <fmt/format.h>

#include <utility>

#include "service/flow/template_script.h"
#include "service/util/text/strings.h"

namespace ostrel::flow {
namespace {

struct Distinct {
  std::string text;
  std::string inner;
};

// The distinct match texts of the given forms, in order of first appearance (form by form).
std::vector<Distinct> Collect(std::string_view s, TemplateForm first, TemplateForm second) {
  std::vector<Distinct> out;
  for (const TemplateForm form : {first, second}) {
    for (const TemplateMatch& m : FindAll(form, s)) {
      bool seen = false;
      // One entry per text is enough, because the callers replace every occurrence at once:
      // "${a}-${a}" yields one entry and costs one lookup.
      for (const Distinct& d : out) seen = seen || d.text == m.text;
      if (!seen) out.push_back({std::string(m.text), std::string(m.inner)});
    }
  }
  return out;
}

}  // namespace

Result<util::json::Value> TemplateParse(const JobScope& job, std::string_view templateStr) {
  const std::vector<Distinct> scripts =
      Collect(templateStr, TemplateForm::RegScripts, TemplateForm::RegJS);
  std::string current(templateStr);
  for (const Distinct& s : scripts) {
    Result<script::ScriptValue> r = TemplateScript(job, s.inner);
    if (!r.ok()) return r.error();
    if (scripts.size() == 1 && templateStr == s.text) return std::move(r->typed);
    current = util::text::ReplaceAll(current, s.text, r->text);
  }
  return TemplateVariable(job, current);
}

Result<util::json::Value> TemplateVariable(const JobScope& job, std::string_view templateStr) {
  const std::vector<Distinct> names =
      Collect(templateStr, TemplateForm::Reg, TemplateForm::RegTemplate);
  std::string current(templateStr);
  for (const Distinct& n : names) {
    Result<LookupResult> r = GetVariableVal(job, n.inner);
    if (!r.ok()) return r.error();
    // With n = 5, "${n}" returns the number 5, while "x${n}" goes on to become the text "x5".
    if (names.size() == 1 && templateStr == n.text) return r->TypedForm();
    current = util::text::ReplaceAll(current, n.text, r->TextForm());
  }
  return util::json::Value(std::move(current));
}

}  // namespace ostrel::flow
