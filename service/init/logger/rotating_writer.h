// RotatingWriter: the log file writer that starts a new file per rotation period (named by a
// strftime pattern), continues in "<name>.1", "<name>.2"... when a file reaches the rotation size,
// keeps a link to the current file and deletes old files by age or by count.
//
// Thread-safety: Write may be called from any thread; each write and file switch runs under the
// writer's lock. Old files are deleted on a thread the writer owns; the destructor joins it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "service/errors/result.h"
#include "service/init/logger/strftime.h"
#include "service/logger/logger.h"
#include "service/util/clock/clock.h"

namespace ostrel::init::logger {

struct RotationOptions {
  std::string link_name;                    // empty: no link
  int64_t rotation_size = 0;                // bytes; 0 or less: no size limit
  uint64_t rotation_count = 0;              // rotated files kept, the current one included
  std::chrono::seconds max_age{0};          // age after which rotated files are deleted
  std::chrono::seconds rotation_period{0};  // 0 or less: the time is not truncated
};

class RotatingWriter final : public ostrel::logger::Writer {
 public:
  // Fails with "invalid strftime pattern: ..." or "options MaxAge and RotationCount cannot be
  // both set". With neither a maximum age nor a count, files older than 7 days are deleted.
  static Result<std::shared_ptr<RotatingWriter>> New(
      std::string_view pattern, RotationOptions options,
      const util::clock::Clock& clock = util::clock::SystemClock());

  RotatingWriter(const RotatingWriter&) = delete;
  RotatingWriter& operator=(const RotatingWriter&) = delete;
  ~RotatingWriter() override;

  Error Write(std::string_view line) override;

  // The file written last ("" before the first write).
  std::string CurrentFileName() const;
  // Waits until the deletion pass started by the last file switch has finished.
  void WaitForCleanup();

 private:
  RotatingWriter(StrftimePattern pattern, RotationOptions options, const util::clock::Clock& clock);

  std::string BaseName(util::clock::TimePoint now) const;
  // Opens the file for the current time when the name or the size asks for it.
  Error SwitchIfNeeded();
  // Points the link at filename and starts a deletion pass; an error means neither happened.
  Error Rotate(const std::string& filename);
  void DeleteOldFiles() const;

  const StrftimePattern pattern_;
  const std::string glob_;
  const RotationOptions options_;
  const util::clock::Clock& clock_;

  mutable std::mutex mu_;  // guards everything below
  int fd_ = -1;
  std::string current_base_;
  std::string current_file_;
  int generation_ = 0;
  std::thread cleaner_;
};

}  // namespace ostrel::init::logger
