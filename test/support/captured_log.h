// Captures the shared logger's lines for tests that check what was logged.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "service/errors/result.h"
#include "service/logger/logger.h"

namespace ostrel::testing {

// Keeps every line written to it; safe from any thread.
class CapturedLines final : public logger::Writer {
 public:
  Error Write(std::string_view line) override;
  std::string Text();

 private:
  std::mutex mu_;
  std::string text_;
};

// Sends the shared logger's lines to a CapturedLines while in scope, then back to standard error.
class CaptureLog {
 public:
  CaptureLog();
  ~CaptureLog();
  CaptureLog(const CaptureLog&) = delete;
  CaptureLog& operator=(const CaptureLog&) = delete;

  std::string Text() { return lines_->Text(); }

 private:
  std::shared_ptr<CapturedLines> lines_;
};

}  // namespace ostrel::testing
