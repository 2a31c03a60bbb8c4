/*
 * Builds the scope of a job and looks names up in it, trying the job's own variables before the
 * extra ones.
 */
#include "service/flow/job_scope.h"

#include <utility>

#include "service/flow/extra.h"

namespace ostrel::flow {

JobScope JobScope::Of(const Context& ctx, std::string_view variables, api::Client* apiClient,
                      const util::clock::Clock& clock) {
  std::optional<std::string> project;
  if (std::optional<LookupResult> found = LookupPath(variables, "#project")) {
    project = found->TextForm();
  }
  return JobScope{ctx, variables, std::move(project), apiClient, &clock};
}

Result<LookupResult> GetVariableVal(const JobScope& job, std::string_view param) {
  if (std::optional<LookupResult> found = LookupPath(job.variables, param)) {
    return std::move(*found);
  }
  // Reached only after the lookup above fails, so a job variable whose name holds "#$" takes
  // precedence.
  if (param.find("#$") != std::string_view::npos) return FindExtra(job, param);
  return errors::Errorf("变量值[{}]不存在或格式不正确", param);
}

}  // namespace ostrel::flow
