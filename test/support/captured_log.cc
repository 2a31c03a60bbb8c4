/*
 * Lines are joined into one string under a mutex and Text returns a copy, so a test can read while
 * other threads still log.
 */
#include "test/support/captured_log.h"

namespace ostrel::testing {

Error CapturedLines::Write(std::string_view line) {
  std::lock_guard lock(mu_);
  text_ += line;
  return {};
}

std::string CapturedLines::Text() {
  std::lock_guard lock(mu_);
  return text_;
}

CaptureLog::CaptureLog() : lines_(std::make_shared<CapturedLines>()) { logger::SetOutput(lines_); }

CaptureLog::~CaptureLog() { logger::SetOutput(logger::Stderr()); }

}  // namespace ostrel::testing
