#include "service/flow/template_match.h"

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

}  // namespace ostrel::flow
