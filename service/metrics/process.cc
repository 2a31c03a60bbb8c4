// The standard process families, read from /proc at scrape time.
#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "service/metrics/metrics.h"
#include "service/util/file/file.h"

namespace ostrel::metrics {
namespace {

// The file's text; "" when it cannot be read, which leaves the figure out.
std::string ReadAll(const char* path) {
  Result<std::string> text = util::file::ReadFile(path);
  return text.ok() ? std::move(*text) : std::string();
}

// The fields of /proc/self/stat after the command name, which may itself hold spaces; [0] is
// the state (field 3 of proc(5)).
std::vector<std::string> StatFields() {
  const std::string stat = ReadAll("/proc/self/stat");
  std::vector<std::string> fields;
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return fields;
  std::istringstream in(stat.substr(close + 1));
  for (std::string f; in >> f;) fields.push_back(f);
  return fields;
}

double BootTime() {
  std::istringstream in(ReadAll("/proc/stat"));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("btime ", 0) == 0) return std::strtod(line.c_str() + 6, nullptr);
  }
  return 0;
}

int64_t OpenFds() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return 0;
  int64_t n = 0;
  while (const dirent* e = readdir(dir)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(dir);
  return n - 1;  // the directory stream's own descriptor
}

}  // namespace

void WriteProcess(Exposition& out) {
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  const std::vector<std::string> stat = StatFields();
  // utime, stime and starttime are fields 14, 15 and 22 of proc(5).
  if (stat.size() > 19) {
    out.Family("process_cpu_seconds_total", "counter", "User and system CPU time, in seconds.");
    out.Sample(
        "process_cpu_seconds_total", {},
        (std::strtod(stat[11].c_str(), nullptr) + std::strtod(stat[12].c_str(), nullptr)) / ticks);
    out.Family("process_start_time_seconds", "gauge",
               "Start time of the process since the Unix epoch, in seconds.");
    out.Sample("process_start_time_seconds", {},
               BootTime() + std::strtod(stat[19].c_str(), nullptr) / ticks);
  }
  std::istringstream statm(ReadAll("/proc/self/statm"));
  int64_t size_pages = 0;
  int64_t resident_pages = 0;
  if (statm >> size_pages >> resident_pages) {
    out.Family("process_resident_memory_bytes", "gauge", "Resident memory size, in bytes.");
    out.Sample("process_resident_memory_bytes", {}, resident_pages * sysconf(_SC_PAGESIZE));
  }
  out.Family("process_open_fds", "gauge", "Open file descriptors.");
  out.Sample("process_open_fds", {}, OpenFds());
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    out.Family("process_max_fds", "gauge", "The limit of open file descriptors.");
    out.Sample("process_max_fds", {}, static_cast<uint64_t>(limit.rlim_cur));
  }
}

}  // namespace ostrel::metrics
