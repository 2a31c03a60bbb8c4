// NewLogger: applies the Log settings of the configuration to the shared logger.
//
// Runs once at start-up on the main thread, before other threads log through the new output.
#pragma once

#include <functional>
#include <utility>

#include "service/config/config.h"
#include "service/errors/result.h"

namespace ostrel::init::logger {

// Sets, in this order, the level, the line format and the output ("stdout", "stderr", or "file"
// with a non-empty OutputFile: a rotating writer over OutputFile + ".%Y%m%d%H%M" with the link
// OutputFile; any other value keeps the output). Returns a clean-up that does nothing (the log
// file stays open until the process ends) and no error, or no clean-up and the rotating
// writer's error, with level and format already applied. A level below 0 or past the 32 bits the
// logger keeps is an error, with nothing applied. The hook settings are ignored.
std::pair<std::function<void()>, Error> NewLogger(const config::Log& c);

}  // namespace ostrel::init::logger
