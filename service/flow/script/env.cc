// Environment: a heap with its globals, armed for one evaluation and reset after it (see env.h).
#include "service/flow/script/env.h"

#include <atomic>
#include <random>

#include "service/flow/js/random.h"
#include "service/flow/script/bytecode.h"
#include "service/flow/script/globals.h"
#include "service/flow/script/heap.h"

namespace ostrel::flow::script {

namespace {

// Seeds for the Math.random of reset heaps: a random start, then a different value each time
// (Duktape mixes each one with SplitMix64 before use).
uint64_t NextSeed() {
  static std::atomic<uint64_t> next{(uint64_t{std::random_device{}()} << 32) ^
                                    std::random_device{}()};
  return next.fetch_add(0x9E3779B97F4A7C15, std::memory_order_relaxed);
}

}  // namespace

Environment::Environment() : state_(std::make_unique<HeapState>()) {}

// The heap goes with its arena (see Arena): no finalizer runs, no collection is needed.
Environment::~Environment() = default;

void Environment::Arm(const ScriptLimits& limits, Console* console) {
  ++evaluations_;
  state_->console = console;
  state_->arena.SetCap(limits.heapBytes);
  state_->armed = true;
  state_->start = Clock::now();
  state_->deadline = state_->start + limits.timeout;
  state_->untilClock = kClockEvery;
}

size_t Environment::HeapBytes() const { return state_->used; }

bool Environment::Reusable() const { return state_->endedBy == nullptr && !state_->refused; }

void Environment::Reset() {
  HeapState& state = *state_;
  state.arena.Restore();
  state.used = state.sealedUsed;
  state.collectAt = state.sealedCollectAt;
  state.collecting = false;
  state.armed = false;
  state.start = Clock::time_point::min();
  state.deadline = Clock::time_point::max();
  state.endedBy = nullptr;
  state.refused = false;
  state.console = nullptr;
  js::SeedRandom(ctx_, NextSeed());
}

std::string Environment::Explain(std::string thrown) const {
  return state_->endedBy != nullptr ? state_->endedBy : std::move(thrown);
}

Result<std::unique_ptr<Environment>> Environment::Create(Libraries libraries,
                                                         std::shared_ptr<const LibraryCode> code) {
  if (code->error) return code->error;
  std::unique_ptr<Environment> env(new Environment());
  env->libraries_ = libraries;
  env->state_->code = code.get();
  env->code_ = std::move(code);
  env->state_->arena.SetCap(GetScriptLimits().heapBytes);
  env->ctx_ = duk_create_heap(HeapAlloc, HeapRealloc, HeapFree, env->state_.get(), HeapFatal);
  if (env->ctx_ == nullptr) return errors::Errorf("RangeError: cannot create a script heap");
  env->state_->ctx = env->ctx_;
  auto setup = [&](duk_context* c) {
    InstallRequire(c);
    InstallConsole(c);
    if (libraries == Libraries::kNone) return;
    InstallLazyLibraries(c);
    if (libraries == Libraries::kLoaded) {
      for (int i = 0; i < kLibraryCount; ++i) {
        PushLibrary(c, i);
        duk_pop(c);
      }
    }
  };
  if (auto err = Protect(env->ctx_, setup)) return errors::Errorf("{}", *err);
  HeapState& state = *env->state_;
  state.sealedUsed = state.used;
  state.sealedCollectAt = state.collectAt;
  state.arena.Seal();
  return env;
}

}  // namespace ostrel::flow::script
