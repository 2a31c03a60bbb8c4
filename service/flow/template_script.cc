#include "service/flow/template_script.h"

#include <fmt/format.h>

#include <string>
#include <vector>

#include "service/flow/template_match.h"
#include "service/util/text/strings.h"

namespace ostrel::flow {

Result<script::ScriptValue> TemplateScript(const JobScope& job, std::string_view templateStr) {
  // Every variable template becomes a member of the script's single argument c.
  std::string rewritten(templateStr);
  std::vector<std::string_view> names;
  for (TemplateForm form : {TemplateForm::Reg, TemplateForm::RegTemplate}) {
    for (const TemplateMatch& m : FindAll(form, templateStr)) {
      names.push_back(m.inner);
      rewritten = util::text::ReplaceAll(rewritten, m.text, fmt::format("c[\"{}\"]", m.inner));
    }
  }

  util::json::Map params;
  for (std::string_view name : names) {
    Result<LookupResult> found = GetVariableVal(job, name);
    if (!found.ok()) return found.error();
    params[std::string(name)] = found->TypedForm();
  }
  if (params.empty()) {
    // No variable: the template is text, not a script.
    return script::ScriptValue{util::json::Value(std::string(templateStr)),
                               std::string(templateStr)};
  }
  return script::DoScript(fmt::format("function handler(c) {{ return {} }}", rewritten),
                          util::json::List{util::json::Value(std::move(params))});
}

}  // namespace ostrel::flow
