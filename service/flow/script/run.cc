// DoScript: one evaluation of a script template's program in an environment as built.
#include <chrono>
#include <memory>
#include <string>

#include "service/flow/js/js.h"
#include "service/flow/script/env.h"
#include "service/flow/script/pool.h"
#include "service/flow/script/programs.h"
#include "service/flow/script/script.h"
#include "service/metrics/metrics.h"

namespace ostrel::flow::script {

// Runs a program, then the handler it defined, and copies the result out of the heap as plain C++
// values. Evaluate does this in three protected calls on one armed environment, and a failure in
// one ends the evaluation with that step's error. Run borrows the environment from the pool, while
// RunFromSource builds a bare one and compiles the library sources together with the script.
Result<ScriptValue> DoScript(std::string_view script, const util::json::List& args,
                             Console& console) {
  const metrics::SteadyTime started = std::chrono::steady_clock::now();
  Result<ScriptValue> result = Run(script, args, &console);
  metrics::ScriptEvaluated(result.ok(), started);
  return result;
}

Result<ScriptValue> Evaluate(Environment& env, std::string_view program,
                             const util::json::List& args, Console* console) {
  const ScriptLimits limits = GetScriptLimits();
  // Armed once, ahead of compiling, so the program and the handler share one set of bounds.
  env.Arm(limits, console);
  duk_context* ctx = env.ctx();

  auto run = [&](duk_context* c) {
    PushProgram(c, program);
    // The global object becomes `this` for the program's top-level code.
    duk_push_global_object(c);
    duk_call_method(c, 0);
  };
  if (auto err = Protect(ctx, run)) return errors::Errorf("脚本执行错误,{}", env.Explain(*err));

  // The handler is taken once: a getter named handler must not hand out two different things.
  bool isFunction = false;
  auto take = [&](duk_context* c) {
    duk_push_heap_stash(c);
    duk_get_global_string(c, "handler");
    isFunction = duk_is_function(c, -1);
    duk_put_prop_string(c, -2, "handler");
  };
  // A getter that throws is reported just like a missing handler.
  if (Protect(ctx, take) || !isFunction) return errors::Errorf("脚本函数获取错误");

  ScriptValue out;
  auto call = [&](duk_context* c) {
    duk_push_heap_stash(c);
    duk_get_prop_string(c, -1, "handler");
    duk_push_undefined(c);
    // Arrays and objects pushed here keep pointers into args, which Export follows, so args must
    // stay unchanged until then.
    for (const util::json::Value& arg : args) PushValue(c, arg);
    duk_call_method(c, static_cast<duk_idx_t>(args.size()));
    // Exported before the text is made, because duk_to_lstring replaces the value on the stack
    // with its string: the other way round, 42 would come out typed as "42".
    out.typed = Export(c, -1, limits.heapBytes);
    duk_size_t len = 0;
    const char* text = duk_to_lstring(c, -1, &len);
    out.text = ToUtf8(std::string_view(text, len));
  };
  if (auto err = Protect(ctx, call)) {
    return errors::Errorf("脚本函数执行错误,{}", env.Explain(*err));
  }
  return out;
}

Result<ScriptValue> Run(std::string_view script, const util::json::List& args, Console* console) {
  // Held for the whole evaluation, so the environment returns to the pool it came from even if
  // InstallPool swaps in another meanwhile.
  const std::shared_ptr<EnvironmentPool> pool = CurrentPool();
  auto env = pool->Take(script);
  if (!env.ok()) return errors::Errorf("脚本执行错误,{}", env.error().Text());
  Result<ScriptValue> result = Evaluate(**env, script, args, console);
  // Failed evaluations are given back too; Give decides what to keep. The result no longer needs
  // the heap by now.
  pool->Give(std::move(*env));
  return result;
}

Result<ScriptValue> RunFromSource(std::string_view script, const util::json::List& args,
                                  Console* console) {
  auto env = CurrentPool()->Build(Libraries::kNone);
  if (!env.ok()) return errors::Errorf("脚本执行错误,{}", env.error().Text());
  std::string program;
  program.reserve(js::Moment.size() + js::Lodash.size() + script.size() + 3);
  // Without the semicolons, source ending in `f()` followed by text starting with `(` would parse
  // as one more call.
  program.append(js::Moment).append(";").append(js::Lodash).append(";").append(script).append(";");
  return Evaluate(**env, program, args, console);
}

}  // namespace ostrel::flow::script
