// Cost of one script evaluation through the service's own path (Run: an environment from the
// pool, then the evaluation), for a script that names no library and for one using moment and
// lodash:
//   whole-process CPU   getrusage(RUSAGE_SELF) over the run divided by the evaluations: every
//                       thread of the process, so also any work done ahead on other threads
//   thread CPU          the calling thread alone (what a profile of the job's thread shows)
//   at 20/s             jobs arriving 20 per second: the latency a job sees (median, wall) and the
//                       whole-process CPU per job at that rate (caches gone cold between jobs,
//                       any work ahead done, and the waking of the job's thread)
//   naive               parse and run the texts of moment.js and lodash for every evaluation
// Each row carries its target and a reference figure measured on this machine; a summary table
// follows the run.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "service/flow/script/env.h"

namespace {

using namespace ostrel;

constexpr const char* kBoth =
    "function handler(c) { return moment(c[\"d\"]).add(1, 'days').format('YYYY-MM-DD') + "
    "_.max([c[\"n\"], 9]) }";
constexpr const char* kNeither = "function handler(c) { return c[\"n\"] + 1 }";

constexpr const char* kNodeVm = "Node.js vm context, precompiled libraries 5.7";
constexpr const char* kFreshHeap = "building a fresh Duktape heap 0.07";

util::json::List Args() {
  return util::json::List{util::json::Value::parse(R"({"d":"2021-12-01","n":5})")};
}

double ThreadCpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// User and system time of every thread of the process, alive or joined.
double ProcessCpuMs() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto ms = [](const timeval& tv) {
    return static_cast<double>(tv.tv_sec) * 1e3 + static_cast<double>(tv.tv_usec) / 1e3;
  };
  return ms(ru.ru_utime) + ms(ru.ru_stime);
}

struct Row {
  double ours = 0;
  const char* unit = "";
  double target = 0;  // 0: none
  std::string reference;
};
std::map<std::string, Row> rows;

void Check(const Result<flow::script::ScriptValue>& r, benchmark::State& state) {
  if (!r.ok()) state.SkipWithError(r.error().Text().c_str());
}

double PerEval(double total, benchmark::State& state) {
  return total / static_cast<double>(std::max<int64_t>(1, state.iterations()));
}

void BM_NaiveFromSource(benchmark::State& state) {
  const util::json::List args = Args();
  const double start = ThreadCpuMs();
  for (auto _ : state) Check(flow::script::RunFromSource(kBoth, args), state);
  rows["naive: parse both texts each time, thread CPU"] =
      Row{PerEval(ThreadCpuMs() - start, state), "ms CPU/eval", 0,
          "no target; Duktape parse 44-64, goja from source 58"};
}
BENCHMARK(BM_NaiveFromSource)->Unit(benchmark::kMillisecond)->MinTime(2);

// Evaluations back to back through Run.
void BM_Run(benchmark::State& state, const char* script, const char* name, double target,
            const char* reference) {
  const util::json::List args = Args();
  const double process = ProcessCpuMs();
  const double thread = ThreadCpuMs();
  for (auto _ : state) Check(flow::script::Run(script, args), state);
  const double processPerEval = PerEval(ProcessCpuMs() - process, state);
  const double threadPerEval = PerEval(ThreadCpuMs() - thread, state);
  state.counters["process_ms"] = processPerEval;
  state.counters["target_ms"] = target;
  rows[fmt::format("{}: whole-process CPU", name)] =
      Row{processPerEval, "ms CPU/eval", target, reference};
  rows[fmt::format("{}: thread CPU", name)] =
      Row{threadPerEval, "ms CPU/eval", 0, "the calling thread alone: no target"};
}
BENCHMARK_CAPTURE(BM_Run, NoLibrary, kNeither, "no library", 0.3, kFreshHeap)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2);
BENCHMARK_CAPTURE(BM_Run, BothLibraries, kBoth, "moment + lodash", 3, kNodeVm)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2);

// Jobs arrive at 20 per second, each evaluated through Run as it arrives (DoScript without its
// metrics). Reports the median wait and the whole-process CPU per job over whole periods.
void BM_JobsAt20PerSecond(benchmark::State& state, const char* script, const char* name,
                          double cpuTarget, const char* reference) {
  const util::json::List args = Args();
  constexpr int kJobs = 100;
  constexpr auto kPeriod = std::chrono::milliseconds(50);
  std::vector<double> latencies;
  double cpuPerJob = 0;
  for (auto _ : state) {
    latencies.clear();
    auto next = std::chrono::steady_clock::now();
    const double cpu = ProcessCpuMs();
    for (int i = 0; i < kJobs; ++i) {
      std::this_thread::sleep_until(next);  // pacing of the arrivals, not a wait for a result
      next += kPeriod;
      const auto t0 = std::chrono::steady_clock::now();
      Check(flow::script::Run(script, args), state);
      latencies.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    // The last job's period too: work the process does after a job is part of its cost.
    std::this_thread::sleep_until(next);
    cpuPerJob = (ProcessCpuMs() - cpu) / kJobs;
  }
  std::sort(latencies.begin(), latencies.end());
  const double median = latencies[latencies.size() / 2];
  state.counters["median_ms"] = median;
  state.counters["p90_ms"] = latencies[latencies.size() * 9 / 10];
  state.counters["max_ms"] = latencies.back();
  state.counters["process_ms"] = cpuPerJob;
  state.counters["target_ms"] = 1;
  rows[fmt::format("{} at 20/s: job latency (median)", name)] =
      Row{median, "ms wall", 1, reference};
  rows[fmt::format("{} at 20/s: whole-process CPU", name)] =
      Row{cpuPerJob, "ms CPU/eval", cpuTarget, reference};
}
BENCHMARK_CAPTURE(BM_JobsAt20PerSecond, NoLibrary, kNeither, "no library", 0.3, kFreshHeap)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_JobsAt20PerSecond, BothLibraries, kBoth, "moment + lodash", 3, kNodeVm)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // The first evaluation compiles the libraries to bytecode (once per process): not measured.
  if (auto r = flow::script::Run(kBoth, Args()); !r.ok()) {
    std::fprintf(stderr, "warm-up failed: %s\n", r.error().Text().c_str());
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  std::printf("\n%-46s %9s  %-12s %8s  %s\n", "script evaluation", "ours", "unit", "target",
              "reference (ms per evaluation, this machine)");
  for (const auto& [name, row] : rows) {
    std::printf("%-46s %9.3f  %-12s %8s  %s\n", name.c_str(), row.ours, row.unit,
                row.target > 0 ? fmt::format("<= {}", row.target).c_str() : "-",
                row.reference.c_str());
  }
  return 0;
}
