// Template substitution inside the strings of a task configuration (the forms: template_match.h).
// A string that is exactly one template yields the value with its own type; templates inside
// longer text yield text.
//
// Thread-safety: every function works on its own arguments only; the job's platform client must be
// safe for concurrent use (it is).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "service/errors/result.h"
#include "service/flow/job_scope.h"
#include "service/flow/template_match.h"
#include "service/util/json/json.h"

namespace ostrel::flow {

// Substitutes the script templates of templateStr, then its variable templates, with the
// variables of job.
Result<util::json::Value> TemplateParse(const JobScope& job, std::string_view templateStr);

// Substitutes the variable templates of templateStr alone.
Result<util::json::Value> TemplateVariable(const JobScope& job, std::string_view templateStr);

}  // namespace ostrel::flow
