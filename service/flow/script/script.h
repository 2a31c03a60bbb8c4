// Script evaluation: a JavaScript program run in a fresh environment that offers moment.js
// (`moment`), lodash (`_`), a console and a safe `require`.
//
// Every evaluation sees a Duktape heap exactly as built: heaps serve evaluation after evaluation,
// but each is put back byte for byte after each (see env.h), so nothing a script sets is seen by
// any other script. An evaluation is bounded in time and heap (SetScriptLimits); a script past
// either limit fails like a script that throws, and its heap is dropped.
//
// Thread-safety: all functions may be called from any thread; evaluations run on the caller's
// thread, each with a heap of its own, and share nothing but read-only compiled code (libraries
// and programs) and the pool the heaps wait in between evaluations.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "service/errors/result.h"
#include "service/util/json/json.h"

namespace ostrel::flow::script {

// What a script returned, in its two forms.
struct ScriptValue {
  // Integral numbers that fit int64 (not -0) as int64, other numbers as double, strings, bools,
  // null and undefined as null, arrays as lists, objects as maps (an object handed in as a
  // variable keeps its original members), dates as ISO text, functions as null.
  util::json::Value typed;
  // ECMAScript ToString of the value: 0.30000000000000004, 1e+21, null, undefined, a,b.
  std::string text;
};

// Where the lines a script writes with console.log, console.warn and console.error go: one line a
// call, its arguments formatted the way Node.js util.format does, without a line feed. Called on
// the evaluating thread, while the script runs.
class Console {
 public:
  virtual void Line(std::string_view text) = 0;

 protected:
  ~Console() = default;
};

// Runs script (which defines the global function handler) in a fresh environment and returns what
// handler returns when called with args, and counts the evaluation in the metrics. The script's
// console writes to console.
// Errors: "脚本执行错误,<error>" (compiling or running the program), "脚本函数获取错误" (no
// handler function), "脚本函数执行错误,<error>" (handler threw or its value cannot be used).
Result<ScriptValue> DoScript(std::string_view script, const util::json::List& args,
                             Console& console);

// Bounds of one evaluation. A script still running after timeout is ended wherever it is, also
// inside a built-in ("RangeError: execution timeout"); a heap whose memory (as taken from the
// system, not as asked for) would grow past heapBytes fails its allocation ("Error: alloc failed"
// in the script).
struct ScriptLimits {
  std::chrono::milliseconds timeout{10'000};
  size_t heapBytes = size_t{256} << 20;
};
// Sets the limits of evaluations that start afterwards (tests use small ones).
void SetScriptLimits(const ScriptLimits& limits);
ScriptLimits GetScriptLimits();

// For the stop of the service: every evaluation, running now or started later, ends at the latest
// grace after the stop or after its own start, whichever is later ("RangeError: execution stopped:
// the service is stopping"). So a runaway script cannot hold up the drain of the jobs in hand,
// while their ordinary scripts still finish.
void StopScripts(std::chrono::milliseconds grace);
// Lifts StopScripts (a service started again in the same process, tests).
void ResumeScripts();

}  // namespace ostrel::flow::script
