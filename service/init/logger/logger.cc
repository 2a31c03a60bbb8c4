/*
 * Turns the Log settings into calls on the shared logger, with the checks placed around the
 * setters: the level is checked before the first of them, the file writer's options before the
 * output is replaced. A refused writer therefore leaves the previous output in use. Settings given
 * in minutes become seconds on the way.
 */
#include "service/init/logger/logger.h"

#include <chrono>
#include <cstdint>
#include <limits>

#include "service/errors/errors.h"
#include "service/init/logger/rotating_writer.h"
#include "service/logger/logger.h"

namespace ostrel::init::logger {
namespace {

// Minutes to seconds, saturating: a huge setting must not wrap into a negative duration.
std::chrono::seconds Minutes(int64_t minutes) {
  // The product stays in range at both ends: kMax is 153722867280912930, and 60 times that is
  // 9223372036854775800, just below the int64_t maximum.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max() / 60;
  if (minutes > kMax) minutes = kMax;
  if (minutes < -kMax) minutes = -kMax;
  return std::chrono::seconds(minutes * 60);
}

}  // namespace

std::pair<std::function<void()>, Error> NewLogger(const config::Log& c) {
  // The logger keeps its level as an unsigned 32-bit value: -1 would wrap into "everything".
  constexpr int64_t kMaxLevel = std::numeric_limits<uint32_t>::max();
  if (c.Level < 0 || c.Level > kMaxLevel) {
    return {nullptr, errors::Errorf("Log.Level: {} is out of range [0, {}]", c.Level, kMaxLevel)};
  }
  ostrel::logger::SetLevel(c.Level);
  ostrel::logger::SetFormatter(c.Format);
  if (c.Output == "file") {
    if (!c.OutputFile.empty()) {
      RotationOptions options;
      options.link_name = c.OutputFile;
      options.rotation_size = c.RotationSize;
      options.rotation_count = c.RotationCount;
      options.max_age = Minutes(c.MaxAge);
      options.rotation_period = Minutes(c.RotationTime);
      // New opens no file; the first Write does, so a directory that cannot be created shows up
      // there, not here.
      auto writer = RotatingWriter::New(c.OutputFile + ".%Y%m%d%H%M", std::move(options));
      if (!writer.ok()) return {nullptr, writer.error()};
      ostrel::logger::SetOutput(std::move(*writer));
    }
  } else if (c.Output == "stderr") {
    ostrel::logger::SetOutput(ostrel::logger::Stderr());
  } else if (c.Output == "stdout") {
    ostrel::logger::SetOutput(ostrel::logger::Stdout());
  }
  return {[] {}, Error()};
}

}  // namespace ostrel::init::logger
