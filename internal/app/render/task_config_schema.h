// The JSON Schema of a task's "config" header (packaging/task-config.schema.json), embedded at
// build time so that `ostrel render --check` needs no file beside the binary.
//
// Thread-safety: a constant.
#pragma once

#include <string_view>

namespace ostrel::app::render {

std::string_view TaskConfigSchema();

}  // namespace ostrel::app::render
