// Script environments: a Duktape heap with the globals of a script, and the machinery around it.
//
// An Environment is a heap with a safe `require`, a `console` and the two library globals
// `moment` and `_`. The libraries come compiled to bytecode (bytecode.h); they are either loaded
// when the heap is built, or load when their global (or require) is first touched, so that a
// script that uses neither pays for neither. Once built, the heap is sealed: after an evaluation,
// Reset puts every byte of it back as it was then (see Arena in heap.h), so each evaluation sees
// the heap exactly as built, whatever the ones before it did to its globals, the built-ins'
// prototypes or the libraries. The pool (pool.h) keeps environments between evaluations.
//
// Internal to script templates (DoScript, its tests and benchmark). Thread-safety: an Environment
// belongs to one thread at a time.
#pragma once

#include <duktape.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "service/errors/result.h"
#include "service/flow/script/script.h"
#include "service/util/json/json.h"

namespace ostrel::flow::script {

struct LibraryCode;

// What an environment holds of the two libraries when it is built.
enum class Libraries {
  kNone,    // no library globals at all (the text of both is run by the caller)
  kLazy,    // `moment` and `_` load on first use
  kLoaded,  // both loaded already
};

class Environment {
 public:
  // A fresh heap loading its libraries from code, set up under the current limits and sealed.
  // Fails with code's error when the libraries did not compile.
  static Result<std::unique_ptr<Environment>> Create(Libraries libraries,
                                                     std::shared_ptr<const LibraryCode> code);

  Environment(const Environment&) = delete;
  Environment& operator=(const Environment&) = delete;
  ~Environment();

  duk_context* ctx() const { return ctx_; }
  Libraries libraries() const { return libraries_; }
  // Starts one evaluation: the deadline runs from now, the heap may grow to the byte cap, and the
  // script's console writes to console (null: nowhere) until Reset.
  void Arm(const ScriptLimits& limits, Console* console);
  // False once a bound ended an evaluation or refused it memory: such a heap is dropped rather
  // than Reset, however complete the image is.
  bool Reusable() const;
  // Puts the heap back as it was when built (with a new Math.random sequence), freeing what
  // evaluations allocated since, and disarms it.
  void Reset();
  // Bytes the heap holds right now.
  size_t HeapBytes() const;
  // Evaluations started in this environment since it was built.
  int Evaluations() const { return evaluations_; }
  // The error text of a failed protected call: thrown (the script's own) unless a bound of the
  // evaluation ended it, whatever the script then threw or caught.
  std::string Explain(std::string thrown) const;

  struct HeapState;  // allocations and bounds, read by Duktape's hooks

 private:
  Environment();

  std::shared_ptr<const LibraryCode> code_;
  std::unique_ptr<HeapState> state_;
  duk_context* ctx_ = nullptr;
  Libraries libraries_ = Libraries::kNone;
  int evaluations_ = 0;
};

// Runs program (ECMAScript program text that defines the global function handler) in env and
// calls handler(args...), with the errors of DoScript. Arms env with the current limits. The
// script's console writes to console; without one (benchmarks, tests of values) its lines are
// formatted all the same, so that a script behaves alike either way, and then dropped.
Result<ScriptValue> Evaluate(Environment& env, std::string_view program,
                             const util::json::List& args, Console* console = nullptr);

// DoScript without its metrics: an environment from the current pool (pool.h), Evaluate, and the
// environment back to the pool.
Result<ScriptValue> Run(std::string_view script, const util::json::List& args,
                        Console* console = nullptr);

// The way the libraries were used before precompilation: a bare heap that compiles and runs
// "<moment>;<lodash>;<script>;" each time. Kept to measure against.
Result<ScriptValue> RunFromSource(std::string_view script, const util::json::List& args,
                                  Console* console = nullptr);

// ---- Helpers shared by the script units ------------------------------------------------------

// Installs the global `console` object. Must run inside a protected call.
void InstallConsole(duk_context* ctx);
// Source of the console formatter: a function expression taking the argument list.
std::string_view ConsoleFormatterSource();

// Converts a dynamic value into a JavaScript value and pushes it. Maps become objects, lists
// arrays; both remember the value they were made from, for Export. Throws (Duktape error) on
// values nested too deeply.
void PushValue(duk_context* ctx, const util::json::Value& v);

// The typed form of the value at idx (see ScriptValue). Throws on cyclic or oversized values.
util::json::Value Export(duk_context* ctx, duk_idx_t idx, size_t byteBudget);

// A Duktape string (CESU-8 / extended UTF-8) as valid UTF-8: surrogate pairs joined, anything
// invalid replaced by U+FFFD.
std::string ToUtf8(std::string_view duktapeString);

// Runs f(ctx) as a protected call. On a throw returns the text of the thrown value (ECMAScript
// ToString, e.g. "ReferenceError: identifier 'x' undefined"); the value stack is left as before.
template <class F>
std::optional<std::string> Protect(duk_context* ctx, F& f) {
  auto trampoline = [](duk_context* c, void* udata) -> duk_ret_t {
    (*static_cast<F*>(udata))(c);
    return 0;
  };
  if (duk_safe_call(ctx, trampoline, &f, 0, 1) == DUK_EXEC_SUCCESS) {
    duk_pop(ctx);
    return std::nullopt;
  }
  duk_size_t len = 0;
  const char* text = duk_safe_to_lstring(ctx, -1, &len);
  std::string out = ToUtf8(std::string_view(text, len));
  duk_pop(ctx);
  return out;
}

}  // namespace ostrel::flow::script
