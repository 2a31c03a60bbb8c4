#include "service/init/logger/rotating_writer.h"

#include <fcntl.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <vector>

#include "service/logger/line_format.h"

namespace ostrel::init::logger {
namespace {

namespace fs = std::filesystem;
using ostrel::logger::ErrnoText;

// Seconds from 0001-01-01 to 1970-01-01: periods are counted from the year 1, so that a period
// that does not divide a day still gives the same boundaries everywhere.
constexpr int64_t kYearOneToUnix = 62135596800;

std::string DirName(const std::string& path) {
  const fs::path parent = fs::path(path).parent_path();
  return parent.empty() ? std::string(".") : parent.string();
}

// mkdir -p with mode 0755 for every directory it makes.
Error MakeDirs(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return errors::Errorf("mkdir {}: not a directory", dir);
  }
  const fs::path parent = fs::path(dir).parent_path();
  if (!parent.empty() && parent != fs::path(dir)) {
    if (Error err = MakeDirs(parent.string())) return err;
  }
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    return errors::Errorf("mkdir {}: {}", dir, ErrnoText(errno));
  }
  return {};
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// The link's target, relative to the link's directory when that can be worked out.
std::string LinkTarget(const std::string& link, const std::string& file) {
  std::error_code ec;
  const fs::path abs_link = fs::absolute(link, ec);
  if (ec) return file;
  const fs::path abs_file = fs::absolute(file, ec);
  if (ec) return file;
  const fs::path rel =
      abs_file.lexically_normal().lexically_relative(abs_link.lexically_normal().parent_path());
  return rel.empty() ? abs_file.lexically_normal().string() : rel.string();
}

// Negative durations count as 0.
std::chrono::seconds Clamp(std::chrono::seconds d) {
  return d.count() < 0 ? std::chrono::seconds(0) : d;
}

}  // namespace

Result<std::shared_ptr<RotatingWriter>> RotatingWriter::New(std::string_view pattern,
                                                            RotationOptions options,
                                                            const util::clock::Clock& clock) {
  Result<StrftimePattern> compiled = StrftimePattern::Compile(pattern);
  if (!compiled.ok()) return compiled.error();
  options.max_age = Clamp(options.max_age);
  options.rotation_period = Clamp(options.rotation_period);
  if (options.rotation_size < 0) options.rotation_size = 0;
  if (options.max_age.count() > 0 && options.rotation_count != 0) {
    return errors::Errorf("options MaxAge and RotationCount cannot be both set");
  }
  if (options.max_age.count() == 0 && options.rotation_count == 0) {
    options.max_age = std::chrono::hours(7 * 24);
  }
  return std::shared_ptr<RotatingWriter>(
      new RotatingWriter(std::move(*compiled), std::move(options), clock));
}

RotatingWriter::RotatingWriter(StrftimePattern pattern, RotationOptions options,
                               const util::clock::Clock& clock)
    : pattern_(std::move(pattern)),
      glob_(pattern_.Glob()),
      options_(std::move(options)),
      clock_(clock) {}

RotatingWriter::~RotatingWriter() {
  util::sync::MutexLock lock(mu_);
  if (cleaner_.joinable()) cleaner_.join();
  if (fd_ >= 0) ::close(fd_);
}

std::string RotatingWriter::CurrentFileName() const {
  util::sync::MutexLock lock(mu_);
  return current_file_;
}

void RotatingWriter::WaitForCleanup() {
  util::sync::MutexLock lock(mu_);
  if (cleaner_.joinable()) cleaner_.join();
}

// The pattern applied to the local wall-clock time truncated to the period: the wall-clock
// fields are treated as if they were UTC for the arithmetic, so a day starts at local midnight.
std::string RotatingWriter::BaseName(util::clock::TimePoint now) const {
  const std::time_t secs = std::chrono::floor<std::chrono::seconds>(now).time_since_epoch().count();
  std::tm local{};
  ::localtime_r(&secs, &local);
  std::tm wall = local;
  int64_t civil = ::timegm(&wall);
  const int64_t period = options_.rotation_period.count();
  if (period > 0) {
    int64_t r = (civil + kYearOneToUnix) % period;
    if (r < 0) r += period;
    civil -= r;
  }
  const std::time_t truncated = static_cast<std::time_t>(civil);
  std::tm out{};
  ::gmtime_r(&truncated, &out);
  out.tm_gmtoff = local.tm_gmtoff;
  out.tm_zone = local.tm_zone;
  out.tm_isdst = local.tm_isdst;
  return pattern_.Format(out);
}

Error RotatingWriter::SwitchIfNeeded() {
  const std::string base = BaseName(clock_.Now());
  bool size_rotation = false;
  if (fd_ >= 0 && options_.rotation_size > 0) {
    struct stat st {};
    if (::fstat(fd_, &st) == 0 && st.st_size >= options_.rotation_size) size_rotation = true;
  }
  int generation = generation_;
  bool force_new = size_rotation;
  if (base != current_base_) {
    generation = 0;
  } else {
    if (!size_rotation) return {};
    force_new = true;
    ++generation;
  }
  std::string filename = base;
  if (force_new) {
    // The first free name among base, base.1, base.2, ...
    for (;; ++generation) {
      std::string name = generation == 0 ? base : fmt::format("{}.{}", base, generation);
      if (!Exists(name)) {
        filename = std::move(name);
        break;
      }
    }
  }

  const std::string dir = DirName(filename);
  if (Error err = MakeDirs(dir)) {
    return errors::Errorf("failed to create a new file {}: failed to create directory {}: {}",
                          filename, dir, err.Text());
  }
  const int fd = ::open(filename.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    return errors::Errorf("failed to create a new file {}: open {}: {}", filename, filename,
                          ErrnoText(errno));
  }
  if (Error err = Rotate(filename)) {
    // Logging goes on in the new file; only the link and the deletion are skipped.
    const std::string text = fmt::format("failed to rotate: {}\n", err.Text());
    [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
  }
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  current_base_ = base;
  current_file_ = filename;
  generation_ = generation;
  return {};
}

Error RotatingWriter::Write(std::string_view line) {
  util::sync::MutexLock lock(mu_);
  if (Error err = SwitchIfNeeded()) {
    return errors::Errorf("failed to acquire target writer: {}", err.Text());
  }
  return ostrel::logger::WriteAll(fd_, line, current_file_);
}

Error RotatingWriter::Rotate(const std::string& filename) {
  // The guard file keeps two writers (two processes) from switching the same file at once.
  const std::string lock_name = filename + "_lock";
  const int lock_fd = ::open(lock_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (lock_fd < 0) return errors::Errorf("open {}: {}", lock_name, ErrnoText(errno));
  struct Guard {
    int fd;
    const std::string& name;
    ~Guard() {
      ::close(fd);
      ::unlink(name.c_str());
    }
  } guard{lock_fd, lock_name};

  if (!options_.link_name.empty()) {
    // Made under a temporary name and renamed over the link, so the link is never missing.
    const std::string tmp = filename + "_symlink";
    const std::string target = LinkTarget(options_.link_name, filename);
    ::unlink(tmp.c_str());  // left over from a crash; we hold the guard
    if (::symlink(target.c_str(), tmp.c_str()) != 0) {
      return errors::Errorf("failed to create new symlink: symlink {} {}: {}", target, tmp,
                            ErrnoText(errno));
    }
    const std::string link_dir = DirName(options_.link_name);
    if (Error err = MakeDirs(link_dir)) {
      ::unlink(tmp.c_str());
      return errors::Errorf("failed to create directory {}: {}", link_dir, err.Text());
    }
    if (::rename(tmp.c_str(), options_.link_name.c_str()) != 0) {
      const int err = errno;
      ::unlink(tmp.c_str());
      return errors::Errorf("failed to rename new symlink: rename {} {}: {}", tmp,
                            options_.link_name, ErrnoText(err));
    }
  }

  if (cleaner_.joinable()) cleaner_.join();  // the previous pass, long finished as a rule
  try {
    cleaner_ = std::thread([this] { DeleteOldFiles(); });
  } catch (const std::system_error&) {
    DeleteOldFiles();  // no thread to be had: do it here
  }
  return {};
}

void RotatingWriter::DeleteOldFiles() const {
  glob_t matches{};
  const int rc = ::glob(glob_.c_str(), GLOB_PERIOD, nullptr, &matches);
  std::vector<std::string> names;
  if (rc == 0) names.assign(matches.gl_pathv, matches.gl_pathv + matches.gl_pathc);
  ::globfree(&matches);

  const auto cutoff = clock_.Now() - options_.max_age;
  std::vector<std::string> doomed;
  for (std::string& name : names) {
    if (name.ends_with("_lock") || name.ends_with("_symlink")) continue;
    struct stat st {};
    struct stat lst {};
    if (::stat(name.c_str(), &st) != 0 || ::lstat(name.c_str(), &lst) != 0) continue;
    if (options_.max_age.count() > 0) {
      const auto mtime = std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec) +
                         std::chrono::nanoseconds(st.st_mtim.tv_nsec);
      if (mtime > cutoff) continue;
    }
    if (options_.rotation_count > 0 && S_ISLNK(lst.st_mode)) continue;
    doomed.push_back(std::move(name));
  }
  if (options_.rotation_count > 0) {
    // Keep the last rotation_count names (the current file among them).
    if (options_.rotation_count >= doomed.size()) return;
    doomed.resize(doomed.size() - options_.rotation_count);
  }
  for (const std::string& name : doomed) ::unlink(name.c_str());
}

}  // namespace ostrel::init::logger
