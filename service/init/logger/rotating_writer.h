// RotatingWriter: the log file writer that starts a new file per rotation period (named by a
// strftime pattern), continues in "<name>.1", "<name>.2"... when a file reaches the rotation size,
// keeps a link to the current file and deletes old files by age or by count.
//
// Thread-safety: Write may be called from any thread; each write and file switch runs under the
// writer's lock. Old files are deleted on a thread the writer owns; the destructor joins it.
#pragma once

#include <absl/base/thread_annotations.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "service/errors/result.h"
#include "service/init/logger/strftime.h"
#include "service/logger/logger.h"
#include "service/util/clock/clock.h"
#include "service/util/sync/mutex.h"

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

  Error Write(std::string_view line) override ABSL_LOCKS_EXCLUDED(mu_);

  // The file written last ("" before the first write).
  std::string CurrentFileName() const ABSL_LOCKS_EXCLUDED(mu_);
  // Waits until the deletion pass started by the last file switch has finished.
  void WaitForCleanup() ABSL_LOCKS_EXCLUDED(mu_);

 private:
  RotatingWriter(StrftimePattern pattern, RotationOptions options, const util::clock::Clock& clock);

  std::string BaseName(util::clock::TimePoint now) const;
  // Opens the file for the current time when the name or the size asks for it.
  Error SwitchIfNeeded() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Points the link at filename and starts a deletion pass; an error means neither happened.
  Error Rotate(const std::string& filename) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void DeleteOldFiles() const;

  const StrftimePattern pattern_;
  const std::string glob_;
  const RotationOptions options_;
  const util::clock::Clock& clock_;

  mutable util::sync::Mutex mu_;
  int fd_ ABSL_GUARDED_BY(mu_) = -1;
  std::string current_base_ ABSL_GUARDED_BY(mu_);
  std::string current_file_ ABSL_GUARDED_BY(mu_);
  int generation_ ABSL_GUARDED_BY(mu_) = 0;
  std::thread cleaner_ ABSL_GUARDED_BY(mu_);
};

}  // namespace ostrel::init::logger
