#include "test/support/proc_stats.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>

#include "test/support/process.h"

namespace ostrel::testing {
namespace {

std::string ProcDir(pid_t pid) { return "/proc/" + std::to_string(pid); }

}  // namespace

long OpenFiles(pid_t pid) {
  std::error_code ec;
  std::filesystem::directory_iterator it(ProcDir(pid) + "/fd", ec);
  if (ec) return -1;
  long n = 0;
  for (const std::filesystem::directory_iterator end; it != end && !ec; it.increment(ec)) ++n;
  return n;
}

double CpuSeconds(pid_t pid) {
  const std::string stat = ReadFile(ProcDir(pid) + "/stat");
  const size_t name_end = stat.rfind(')');
  if (name_end == std::string::npos) return -1;
  // After the command's closing parenthesis: the state is field 3, utime 14 and stime 15.
  std::istringstream fields(stat.substr(name_end + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i >= 14) ticks += std::strtod(field.c_str(), nullptr);
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double RunSeconds(pid_t pid) {
  std::error_code ec;
  std::filesystem::directory_iterator tasks(ProcDir(pid) + "/task", ec);
  if (ec) return -1;
  double nanoseconds = 0;
  for (const auto& task : tasks) {
    nanoseconds += std::strtod(ReadFile(task.path().string() + "/schedstat").c_str(), nullptr);
  }
  return nanoseconds / 1e9;
}

double CpuMsPerSecond(pid_t pid, std::chrono::milliseconds span) {
  const auto from = std::chrono::steady_clock::now();
  const double run0 = RunSeconds(pid);
  std::this_thread::sleep_for(span);
  const double run1 = RunSeconds(pid);
  if (run0 < 0 || run1 < 0) return -1;
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - from;
  return 1e3 * (run1 - run0) / took.count();
}

int64_t ContextSwitches(pid_t pid) {
  std::error_code ec;
  std::filesystem::directory_iterator tasks(ProcDir(pid) + "/task", ec);
  if (ec) return -1;
  int64_t total = 0;
  for (const auto& task : tasks) {
    for (const char* field : {"voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:"}) {
      total += std::max(ProcField(task.path().string() + "/status", field), 0L);
    }
  }
  return total;
}

}  // namespace ostrel::testing
