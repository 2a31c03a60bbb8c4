// The four template forms and where they occur in a string.
//
// Variable templates ${name} (Reg) and {{name}} (RegTemplate), script templates {#script#}
// (RegScripts) and <js>script</js> (RegJS). A template is the leftmost, shortest run of at least
// one character between its delimiters that holds no line feed; matches never overlap and the
// inner text is used untrimmed. Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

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

}  // namespace ostrel::flow
