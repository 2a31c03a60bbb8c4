/*
 * Measures a process by reading its /proc entries. CpuSeconds parses the stat file of the process
 * as a whole, RunSeconds and ContextSwitches add up a figure per thread through SumOverThreads,
 * and CpuMsPerSecond compares two RunSeconds readings taken around a sleep.
 */
#include "test/support/proc_stats.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>

#include "test/support/process.h"

namespace ostrel::testing {
namespace {

std::string ProcDir(pid_t pid) { return "/proc/" + std::to_string(pid); }

// The sum of of_thread over the directories of every thread the process has now
// (/proc/<pid>/task/<tid>), or -1 once it is gone.
double SumOverThreads(pid_t pid, const std::function<double(const std::string&)>& of_thread) {
  std::error_code ec;
  std::filesystem::directory_iterator tasks(ProcDir(pid) + "/task", ec);
  if (ec) return -1;
  double total = 0;
  for (const auto& task : tasks) total += of_thread(task.path().string());
  return total;
}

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
  // The command name may itself hold spaces or ")", so only the last ")" marks its end. A file
  // that could not be read is empty text, has none, and gives -1.
  const size_t name_end = stat.rfind(')');
  if (name_end == std::string::npos) return -1;
  // After the command's closing parenthesis: the state is field 3, utime 14 and stime 15.
  std::istringstream fields(stat.substr(name_end + 2));
  std::string field;
  double ticks = 0;
  // The 12th and 13th words read are utime and stime. With 250 and 50 ticks at 100 ticks a second
  // the result is 3.0 s.
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i >= 14) ticks += std::strtod(field.c_str(), nullptr);
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double RunSeconds(pid_t pid) {
  const double nanoseconds = SumOverThreads(pid, [](const std::string& task) {
    // strtod stops at the first blank, so only the first number counts, the time on the CPU. A
    // thread that ended since the listing reads as empty text and adds 0.
    return std::strtod(ReadFile(task + "/schedstat").c_str(), nullptr);
  });
  return nanoseconds < 0 ? -1 : nanoseconds / 1e9;
}

double CpuMsPerSecond(pid_t pid, std::chrono::milliseconds span) {
  const auto from = std::chrono::steady_clock::now();
  const double run0 = RunSeconds(pid);
  std::this_thread::sleep_for(span);
  const double run1 = RunSeconds(pid);
  if (run0 < 0 || run1 < 0) return -1;
  // Divides by the time that really passed, as the sleep may overrun span: 0.03 s of run time over
  // 1.5 s gives 20.
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - from;
  return 1e3 * (run1 - run0) / took.count();
}

int64_t ContextSwitches(pid_t pid) {
  return static_cast<int64_t>(SumOverThreads(pid, [](const std::string& task) {
    double switches = 0;
    for (const char* field : {"voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:"}) {
      // ProcField gives -1 when the line is not there, as for a thread that has just ended; the
      // clamp keeps that from lowering the sum.
      switches += static_cast<double>(std::max(ProcField(task + "/status", field), 0L));
    }
    return switches;
  }));
}

}  // namespace ostrel::testing
