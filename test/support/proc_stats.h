// What /proc says of another process, for tests and benchmarks that measure one: its descriptors,
// its CPU time and its context switches, always over every thread. Each reader returns -1 once the
// process is gone. Thread-safe: no state.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>

namespace ostrel::testing {

// The descriptors the process holds.
long OpenFiles(pid_t pid);
// User and system time so far (/proc/<pid>/stat), in seconds; counted in ticks of the kernel's
// clock (10 ms), so too coarse for a process at rest: see RunSeconds.
double CpuSeconds(pid_t pid);
// The scheduler's run time of every thread the process has now (/proc/<pid>/task/*/schedstat), in
// seconds, to the nanosecond.
double RunSeconds(pid_t pid);
// Milliseconds of CPU a second that the process spends over the next span (its run time, as
// RunSeconds): sleeps for span, which is the measurement. Threads that end meanwhile take their
// share with them, so measure a process whose threads live as long as it does.
double CpuMsPerSecond(pid_t pid, std::chrono::milliseconds span);
// Context switches, voluntary and not, of every thread the process has now.
int64_t ContextSwitches(pid_t pid);

}  // namespace ostrel::testing
