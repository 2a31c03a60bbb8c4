#include "service/flow/template.h"

#include <fmt/format.h>

#include <utility>

#include "service/flow/extra.h"
#include "service/flow/template_script.h"
#include "service/util/text/strings.h"

namespace ostrel::flow {
namespace {

struct Delimiters {
  std::string_view open;
  std::string_view close;
};

constexpr Delimiters DelimitersOf(TemplateForm form) {
  switch (form) {
    case TemplateForm::Reg:
      return {"${", "}"};
    case TemplateForm::RegTemplate:
      return {"{{", "}}"};
    case TemplateForm::RegScripts:
      return {"{#", "#}"};
    case TemplateForm::RegJS:
      return {"<js>", "</js>"};
  }
  return {"${", "}"};
}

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
      for (const Distinct& d : out) seen = seen || d.text == m.text;
      if (!seen) out.push_back({std::string(m.text), std::string(m.inner)});
    }
  }
  return out;
}

}  // namespace

std::vector<TemplateMatch> FindAll(TemplateForm form, std::string_view s) {
  const Delimiters d = DelimitersOf(form);
  std::vector<TemplateMatch> out;
  size_t i = 0;
  while (true) {
    i = s.find(d.open, i);
    if (i == std::string_view::npos) break;
    const size_t body = i + d.open.size();
    // The inner text is at least one character; the first closing delimiter after it ends the
    // shortest match, which fails when a line feed comes first.
    const size_t close = body < s.size() ? s.find(d.close, body + 1) : std::string_view::npos;
    if (close != std::string_view::npos) {
      const size_t lf = s.find('\n', body);
      if (lf >= close) {
        const size_t end = close + d.close.size();
        out.push_back({s.substr(i, end - i), s.substr(body, close - body), i});
        i = end;
        continue;
      }
    }
    ++i;
  }
  return out;
}

Result<util::json::Value> TemplateParse(const Context& ctx, api::Client* apiClient,
                                        std::string_view templateStr, std::string_view variables) {
  const std::vector<Distinct> scripts =
      Collect(templateStr, TemplateForm::RegScripts, TemplateForm::RegJS);
  std::string current(templateStr);
  for (const Distinct& s : scripts) {
    Result<script::ScriptValue> r = TemplateScript(ctx, apiClient, s.inner, variables);
    if (!r.ok()) return r.error();
    if (scripts.size() == 1 && templateStr == s.text) return std::move(r->typed);
    current = util::text::ReplaceAll(current, s.text, r->text);
  }
  return TemplateVariable(ctx, apiClient, current, variables);
}

Result<util::json::Value> TemplateVariable(const Context& ctx, api::Client* apiClient,
                                           std::string_view templateStr,
                                           std::string_view variables) {
  const std::vector<Distinct> names =
      Collect(templateStr, TemplateForm::Reg, TemplateForm::RegTemplate);
  std::string current(templateStr);
  for (const Distinct& n : names) {
    Result<LookupResult> r = GetVariableVal(ctx, apiClient, n.inner, variables);
    if (!r.ok()) return r.error();
    if (names.size() == 1 && templateStr == n.text) return r->TypedForm();
    current = util::text::ReplaceAll(current, n.text, r->TextForm());
  }
  return util::json::Value(std::move(current));
}

Result<LookupResult> GetVariableVal(const Context& ctx, api::Client* apiClient,
                                    std::string_view param, std::string_view variables) {
  if (std::optional<LookupResult> found = LookupPath(variables, param)) return std::move(*found);
  if (param.find("#$") != std::string_view::npos) {
    return FindExtra(ctx, apiClient, param, variables);
  }
  return errors::Errorf("变量值[{}]不存在或格式不正确", param);
}

}  // namespace ostrel::flow
