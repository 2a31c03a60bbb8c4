// Template substitution and conversion costs, per string and per task configuration. Reference:
// TemplateParse of "n=${n}" should stay under 2 us.
#include <benchmark/benchmark.h>

#include <string>

#include "service/flow/convert.h"
#include "service/flow/template.h"

namespace ostrel::flow {
namespace {

// A job's variables document of a realistic size.
const std::string kDoc =
    R"({"#project":"p1","b":true,"dev":{"id":"a7","name":"pump-7","location":{"city":"Hangzhou"}},)"
    R"("f":1.5,"host":"127.0.0.1","l":[1,"x"],"n":5,"o":{"a":1,"k":"v"},"s":"abc",)"
    R"("reading":{"temp":21.5,"hum":40,"ts":"2021-12-01 14:37:05"},"z":null})";

// A typical MQTT publish task configuration as the model stores it.
const std::string kTask =
    R"({"url":"tcp://${host}:1883","clientid":"ostrel-${#project}-${dev.id}","username":"svc",)"
    R"("password":"secret","timeout":30,"idle":300,"qos":1,"topic":"dev/${dev.id}/telemetry",)"
    R"("template":"{\"dev\":\"${dev.name}\",\"temp\":${reading.temp},\"hum\":{{reading.hum}},)"
    R"(\"at\":\"${reading.ts}\",\"city\":\"${dev.location.city}\"}"})";

void BM_TemplateParse(benchmark::State& state) {
  const Context ctx = Context::Background();
  for (auto _ : state) {
    Result<util::json::Value> r = TemplateParse(JobScope::Of(ctx, kDoc, nullptr), "n=${n}");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_TemplateParse);

void BM_ConvertVariable(benchmark::State& state) {
  const Context ctx = Context::Background();
  util::json::Value task;
  if (util::json::Unmarshal(kTask, task)) {
    state.SkipWithError("task configuration does not parse");
    return;
  }
  for (auto _ : state) {
    Result<util::json::Value> r = ConvertVariable(JobScope::Of(ctx, kDoc, nullptr), task);
    if (!r.ok()) {
      state.SkipWithError(r.error().Text().c_str());
      break;
    }
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ConvertVariable);

// The frame's JSON path for one job: the variables decoded, then encoded into the document.
void BM_VariablesRoundTrip(benchmark::State& state) {
  for (auto _ : state) {
    util::json::Value v;
    if (util::json::Unmarshal(kDoc, v)) {
      state.SkipWithError("variables do not parse");
      break;
    }
    Result<std::string> text = util::json::Marshal(v);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_VariablesRoundTrip);

// A whole-string template that keeps the value's type: the object is decoded from the document.
void BM_TemplateParseTyped(benchmark::State& state) {
  const Context ctx = Context::Background();
  for (auto _ : state) {
    Result<util::json::Value> r = TemplateParse(JobScope::Of(ctx, kDoc, nullptr), "${reading}");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_TemplateParseTyped);

}  // namespace
}  // namespace ostrel::flow

int main(int argc, char** argv) {
  benchmark::AddCustomContext("reference", "BM_TemplateParse (n=${n}) target: under 2 us");
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
