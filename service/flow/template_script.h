// Script templates: a JavaScript expression over the job's variables, its ${name} and {{name}}
// templates looked up like any other template and handed to the script. Thread-safe.
#pragma once

#include <string_view>

#include "service/errors/result.h"
#include "service/flow/job_scope.h"
#include "service/flow/script/script.h"

namespace ostrel::flow {

// Evaluates one script template (delimiters stripped): its ${name} and {{name}} templates become
// c["name"] with c the map of their values; a script that names no variable is returned as its
// own text, unevaluated. At debug level the values and the script are traced first: two lines on
// standard output, or two debug entries of the shared logger when it writes JSON lines. The
// script's console writes debug entries of the shared logger. Every one of these lines has the
// job's secrets and the passwords of URLs masked.
Result<script::ScriptValue> TemplateScript(const JobScope& job, std::string_view templateStr);

}  // namespace ostrel::flow
