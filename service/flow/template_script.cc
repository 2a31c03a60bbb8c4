#include "service/flow/template_script.h"

#include <fmt/format.h>

#include <cstdio>
#include <string>
#include <vector>

#include "service/flow/template_match.h"
#include "service/logger/logger.h"
#include "service/logger/mask.h"
#include "service/util/sync/mutex.h"
#include "service/util/text/strings.h"
#include "service/util/text/url.h"

namespace ostrel::flow {
namespace {

util::sync::Mutex stdoutMu;

// text as the job may write it: the passwords of its URLs and the job's secret values masked. A
// script's text holds the secrets its template referred to, filled in before it was evaluated.
std::string MaskedForJob(const JobScope& job, std::string_view text) {
  std::string masked = util::text::MaskURLsIn(text);
  if (job.resolvedSecrets == nullptr || job.resolvedSecrets->empty()) return masked;
  return logger::MaskValues(std::move(masked), *job.resolvedSecrets);
}

// The two trace lines of an evaluation, at debug level only, masked: on standard output, together
// so that concurrent jobs do not mix them, or with JSON log lines as debug entries, so that every
// line on the log's stream stays JSON.
void Trace(const JobScope& job, const util::json::Map& params, std::string_view script) {
  if (logger::GetLevel() < logger::kDebug) return;
  const std::string values =
      MaskedForJob(job, "脚本处理的值 " + util::json::PrintForm(util::json::Value(util::json::List{
                                              logger::MaskSecrets(util::json::Value(params))})));
  const std::string source = MaskedForJob(job, script);
  if (logger::IsJSONFormat()) {
    logger::Debugf("{}", values);
    logger::Debugf("脚本 {}", source);
    return;
  }
  const std::string text = fmt::format("{}\n脚本 {}\n", values, source);
  util::sync::MutexLock lock(stdoutMu);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// A script's console output is the job's output: debug entries of the shared logger, in its
// format, masked like the job's other lines.
class JobConsole final : public script::Console {
 public:
  explicit JobConsole(const JobScope& job) : job_(job) {}
  void Line(std::string_view text) override {
    if (logger::GetLevel() < logger::kDebug) return;
    logger::Debugf("{}", MaskedForJob(job_, text));
  }

 private:
  const JobScope& job_;
};

}  // namespace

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
  const std::string script = fmt::format("function handler(c) {{ return {} }}", rewritten);
  Trace(job, params, script);
  JobConsole console(job);
  return script::DoScript(script, util::json::List{util::json::Value(std::move(params))}, console);
}

}  // namespace ostrel::flow
