// Template substitution inside the strings of a task configuration.
//
// Four forms: variable templates ${name} (Reg) and {{name}} (RegTemplate), script templates
// {#script#} (RegScripts) and <js>script</js> (RegJS). A template is the leftmost, shortest run of
// at least one character between its delimiters that holds no line feed; matches never overlap
// and the inner text is used untrimmed. A string that is exactly one template yields the value
// with its own type; templates inside longer text yield text.
//
// Thread-safety: every function works on its own arguments only; apiClient must be safe for
// concurrent use (it is).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "service/errors/result.h"
#include "service/flow/variable.h"
#include "service/util/context/context.h"
#include "service/util/json/json.h"

namespace ostrel::api {
class Client;
}  // namespace ostrel::api

namespace ostrel::flow {

enum class TemplateForm {
  Reg,          // ${...}
  RegTemplate,  // {{...}}
  RegScripts,   // {#...#}
  RegJS,        // <js>...</js>
};

struct TemplateMatch {
  std::string_view text;   // the whole match, delimiters included: ${n}
  std::string_view inner;  // the name or script between the delimiters: n
  size_t pos = 0;          // offset of text in the searched string
};

// All leftmost non-overlapping matches of form in s, left to right. The views point into s.
std::vector<TemplateMatch> FindAll(TemplateForm form, std::string_view s);

// Substitutes the script templates of templateStr, then its variable templates.
Result<util::json::Value> TemplateParse(const Context& ctx, api::Client* apiClient,
                                        std::string_view templateStr, std::string_view variables);

// Substitutes the variable templates of templateStr alone.
Result<util::json::Value> TemplateVariable(const Context& ctx, api::Client* apiClient,
                                           std::string_view templateStr,
                                           std::string_view variables);

// The value of one variable name: from the variables document when it is there (null included),
// else from FindExtra when the name holds "#$", else "变量值[<param>]不存在或格式不正确".
Result<LookupResult> GetVariableVal(const Context& ctx, api::Client* apiClient,
                                    std::string_view param, std::string_view variables);

}  // namespace ostrel::flow
