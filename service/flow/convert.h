// Conversion of a task configuration: every string goes through template substitution and every
// "@#$" in map keys and substituted text becomes "$". Maps and lists are changed in place.
//
// Thread-safety: works only on the value it is given (which belongs to one job).
#pragma once

#include <string_view>

#include "service/errors/result.h"
#include "service/flow/job_scope.h"
#include "service/util/json/json.h"

namespace ostrel::flow {

// Converts value in place. On error value is left partly converted and should be discarded; the
// error names the failing string: "替换模版[<string>]数据错误,<cause>". A value that nests deeper
// than util::json::kMaxDepth, or would once a template's value is in place, fails with
// util::json::NestingError() as the cause.
Error ConvertVariableInPlace(const JobScope& job, util::json::Value& value);

// The converted value.
Result<util::json::Value> ConvertVariable(const JobScope& job, util::json::Value value);

}  // namespace ostrel::flow
