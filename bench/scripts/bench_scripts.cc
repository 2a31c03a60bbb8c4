// Cost of one script evaluation, each in a fresh environment, by the ways it can be built:
//   NaiveFromSource      parse and run the texts of moment.js and lodash for every evaluation
//   Service/BothLibraries the service's own path when no prepared environment is waiting: a
//                        fresh heap loading the precompiled bytecode of the libraries it touches
//   Service/NoLibrary    the same for a script that touches neither library
//   Job latency at 20/s  what a job waits for with environments prepared ahead (the pool)
// Each row carries the reference figure measured on this machine for other engines and the
// target; a summary table follows the run.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "service/flow/script/env.h"
#include "service/flow/script/pool.h"

namespace {

using namespace ostrel;
using flow::script::Libraries;

constexpr const char* kBoth =
    "function handler(c) { return moment(c[\"d\"]).add(1, 'days').format('YYYY-MM-DD') + "
    "_.max([c[\"n\"], 9]) }";
constexpr const char* kNeither = "function handler(c) { return c[\"n\"] + 1 }";

util::json::List Args() {
  return util::json::List{util::json::Value::parse(R"({"d":"2021-12-01","n":5})")};
}

double ThreadCpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

struct Row {
  double ours = 0;
  const char* unit = "ms CPU/eval";
  const char* reference = "";
  double target = 0;
};
std::map<std::string, Row> rows;

void Check(const Result<flow::script::ScriptValue>& r, benchmark::State& state) {
  if (!r.ok()) state.SkipWithError(r.error().Text().c_str());
}

void Record(benchmark::State& state, const std::string& name, double cpuMs, const char* reference,
            double target) {
  const double perEval = cpuMs / static_cast<double>(std::max<int64_t>(1, state.iterations()));
  rows[name] = Row{perEval, "ms CPU/eval", reference, target};
  if (target > 0) state.counters["target_ms"] = target;
}

void BM_NaiveFromSource(benchmark::State& state) {
  const util::json::List args = Args();
  const double start = ThreadCpuMs();
  for (auto _ : state) Check(flow::script::RunFromSource(kBoth, args), state);
  Record(state, "naive: parse both texts each time", ThreadCpuMs() - start,
         "Duktape parse 44-64, goja from source 58", 0);
}
BENCHMARK(BM_NaiveFromSource)->Unit(benchmark::kMillisecond)->MinTime(2);

void BM_Service(benchmark::State& state, const char* script, const char* name,
                const char* reference, double target) {
  const util::json::List args = Args();
  const std::shared_ptr<flow::script::EnvironmentPool> pool = flow::script::CurrentPool();
  const double start = ThreadCpuMs();
  for (auto _ : state) {
    auto env = pool->Build(Libraries::kLazy);
    if (!env.ok()) {
      state.SkipWithError(env.error().Text().c_str());
      break;
    }
    Check(flow::script::Evaluate(**env, script, args), state);
  }
  Record(state, name, ThreadCpuMs() - start, reference, target);
}
BENCHMARK_CAPTURE(BM_Service, BothLibraries, kBoth, "service: moment + lodash",
                  "Duktape bytecode 8, goja precompiled 10, Node vm 5.7", 8)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2);
BENCHMARK_CAPTURE(BM_Service, NoLibrary, kNeither, "service: neither library",
                  "Duktape empty heap 0.25", 0.5)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1);

// Jobs arrive at 20 per second; each takes a prepared environment when one is waiting (the
// service's DoScript path without its two trace lines). Reports the median wait.
void BM_JobLatencyAt20PerSecond(benchmark::State& state) {
  const util::json::List args = Args();
  constexpr int kJobs = 60;
  constexpr auto kPeriod = std::chrono::milliseconds(50);
  std::vector<double> latencies;
  for (auto _ : state) {
    latencies.clear();
    auto next = std::chrono::steady_clock::now();
    for (int i = 0; i < kJobs; ++i) {
      std::this_thread::sleep_until(next);  // pacing of the arrivals, not a wait for a result
      next += kPeriod;
      const auto t0 = std::chrono::steady_clock::now();
      Check(flow::script::Run(kBoth, args), state);
      latencies.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
  }
  std::sort(latencies.begin(), latencies.end());
  const double median = latencies[latencies.size() / 2];
  state.counters["median_ms"] = median;
  state.counters["p90_ms"] = latencies[latencies.size() * 9 / 10];
  state.counters["max_ms"] = latencies.back();
  state.counters["target_ms"] = 1;
  rows["job latency at 20/s (median, wall)"] = Row{median, "ms wall", "", 1};
}
BENCHMARK(BM_JobLatencyAt20PerSecond)->Iterations(1)->Unit(benchmark::kMillisecond);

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

  std::printf("\n%-40s %10s  %-13s %8s  %s\n", "script evaluation", "ours", "unit", "target",
              "reference (ms per evaluation, this machine)");
  for (const auto& [name, row] : rows) {
    std::printf("%-40s %10.3f  %-13s %8s  %s\n", name.c_str(), row.ours, row.unit,
                row.target > 0 ? fmt::format("<= {}", row.target).c_str() : "-", row.reference);
  }
  return 0;
}
