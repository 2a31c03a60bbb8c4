#include "service/flow/script/env.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "service/flow/js/interrupt.h"
#include "service/flow/js/js.h"

namespace ostrel::flow::script {

namespace {
std::atomic<int64_t> limitTimeoutMs{ScriptLimits{}.timeout.count()};
std::atomic<size_t> limitHeapBytes{ScriptLimits{}.heapBytes};

// Since when the service stops (steady clock, ns; kNotStopping while it runs), and the grace it
// gives each evaluation.
constexpr int64_t kNotStopping = std::numeric_limits<int64_t>::max();
std::atomic<int64_t> stopSinceNs{kNotStopping};
std::atomic<int64_t> stopGraceNs{0};
}  // namespace

void SetScriptLimits(const ScriptLimits& limits) {
  limitTimeoutMs.store(limits.timeout.count());
  limitHeapBytes.store(limits.heapBytes);
}

ScriptLimits GetScriptLimits() {
  return ScriptLimits{std::chrono::milliseconds(limitTimeoutMs.load()), limitHeapBytes.load()};
}

void StopScripts(std::chrono::milliseconds grace) {
  using std::chrono::nanoseconds;
  stopGraceNs.store(nanoseconds(grace).count());
  stopSinceNs.store(
      std::chrono::duration_cast<nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

void ResumeScripts() { stopSinceNs.store(kNotStopping); }

using Clock = std::chrono::steady_clock;

namespace {

// When a stop of the service ends an evaluation that started at start: its grace after the stop,
// or after its start when that is later. Clock::time_point::max() while the service runs.
Clock::time_point StopDeadline(Clock::time_point start) {
  const int64_t since = stopSinceNs.load();
  if (since == kNotStopping) return Clock::time_point::max();
  const Clock::time_point stop(
      std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(since)));
  return std::max(start, stop) +
         std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(stopGraceNs.load()));
}

}  // namespace

// Duktape collects cyclic garbage only when an allocation fails (no periodic collection in this
// build), so the allocator fails one allocation each time the heap doubles past kCollectFrom:
// Duktape then collects and retries, and the next threshold follows from what survived.
constexpr size_t kCollectFrom = size_t{16} << 20;

// Chunks of freed arenas, kept for the next heaps: fresh memory from the system costs a page
// fault per page, a fifth of an evaluation when every heap started from new pages.
class ChunkCache {
 public:
  static constexpr size_t kChunk = size_t{64} << 10;

  void* Take() {
    {
      std::lock_guard lock(mu_);
      if (!spare_.empty()) {
        void* chunk = spare_.back();
        spare_.pop_back();
        return chunk;
      }
    }
    return std::malloc(kChunk);
  }
  void Give(std::vector<void*>& chunks) {
    std::lock_guard lock(mu_);
    while (!chunks.empty() && spare_.size() < kMaxSpare) {
      spare_.push_back(chunks.back());
      chunks.pop_back();
    }
    for (void* chunk : chunks) std::free(chunk);
    chunks.clear();
  }
  ~ChunkCache() {
    for (void* chunk : spare_) std::free(chunk);
  }

 private:
  static constexpr size_t kMaxSpare = 1024;  // 64 MiB
  std::mutex mu_;
  std::vector<void*> spare_;
};

ChunkCache& Chunks() {
  static ChunkCache cache;
  return cache;
}

// The memory of one heap. Blocks up to 4 KiB come from chunks, with a free list per power-of-two
// size class (so that growing a block within its class stays in place); larger ones from malloc,
// linked so that they can be found again. A heap is never handed to duk_destroy_heap: that runs
// three full collections for finalizers (a third of an evaluation's time with both libraries
// loaded), and a script's finalizers must not run after its evaluation anyway. Dropping the arena
// frees everything, as Duktape holds nothing but memory.
//
// The cap bounds what the arena takes from the system (whole chunks and large blocks with their
// headers), not what Duktape asked for: size classes and free lists of other classes make the
// two differ by up to a factor of three.
class Arena {
 public:
  Arena() = default;
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;
  ~Arena() {
    Chunks().Give(chunks_);
    while (large_ != nullptr) {
      LargeHeader* next = large_->next;
      std::free(large_);
      large_ = next;
    }
  }

  void* Allocate(size_t size) {
    if (size <= kSmallMax) {
      const size_t cls = Class(size);
      unsigned char* block;
      if (free_[cls] != nullptr) {
        block = static_cast<unsigned char*>(free_[cls]);
        std::memcpy(&free_[cls], block + kSmallHeader, sizeof(void*));
      } else {
        const size_t total = kSmallHeader + (kGranule << cls);
        if (left_ < total) {
          if (!MayTake(ChunkCache::kChunk)) return nullptr;
          void* chunk = Chunks().Take();
          if (chunk == nullptr) return nullptr;
          chunks_.push_back(chunk);
          taken_ += ChunkCache::kChunk;
          bump_ = static_cast<unsigned char*>(chunk);
          left_ = ChunkCache::kChunk;
        }
        block = bump_;
        bump_ += total;
        left_ -= total;
      }
      SetSize(block + kSmallHeader, size);
      return block + kSmallHeader;
    }
    if (!MayTake(sizeof(LargeHeader) + size)) return nullptr;
    auto* header = static_cast<LargeHeader*>(std::malloc(sizeof(LargeHeader) + size));
    if (header == nullptr) return nullptr;
    Link(header);
    header->size = size;
    taken_ += sizeof(LargeHeader) + size;
    return header + 1;
  }

  void Free(void* ptr) {
    const size_t size = SizeOf(ptr);
    if (size <= kSmallMax) {
      const size_t cls = Class(size);
      std::memcpy(ptr, &free_[cls], sizeof(void*));
      free_[cls] = static_cast<unsigned char*>(ptr) - kSmallHeader;
      return;
    }
    LargeHeader* header = static_cast<LargeHeader*>(ptr) - 1;
    Unlink(header);
    taken_ -= sizeof(LargeHeader) + size;
    std::free(header);
  }

  void* Reallocate(void* ptr, size_t size) {
    const size_t old = SizeOf(ptr);
    if (old <= kSmallMax && size <= kSmallMax && Class(old) == Class(size)) {
      SetSize(ptr, size);
      return ptr;
    }
    if (old > kSmallMax && size > kSmallMax) {
      if (size > old && !MayTake(size - old)) return nullptr;
      LargeHeader* header = static_cast<LargeHeader*>(ptr) - 1;
      Unlink(header);
      auto* moved = static_cast<LargeHeader*>(std::realloc(header, sizeof(LargeHeader) + size));
      if (moved == nullptr) {
        Link(header);
        return nullptr;
      }
      Link(moved);
      moved->size = size;
      taken_ = taken_ - old + size;
      return moved + 1;
    }
    void* fresh = Allocate(size);
    if (fresh == nullptr) return nullptr;
    std::memcpy(fresh, ptr, std::min(old, size));
    Free(ptr);
    return fresh;
  }

  // Bytes the arena may take from the system at most.
  void SetCap(size_t cap) { cap_ = cap; }

  static size_t SizeOf(const void* ptr) {
    size_t size = 0;
    std::memcpy(&size, static_cast<const unsigned char*>(ptr) - sizeof(size_t), sizeof size);
    return size;
  }

 private:
  // Every block starts kSmallHeader or sizeof(LargeHeader) bytes after an aligned address and
  // keeps its size in the last word before it.
  static constexpr size_t kGranule = alignof(std::max_align_t);
  static constexpr size_t kSmallHeader = kGranule;
  static constexpr size_t kClasses = 9;  // kGranule << 0 .. kGranule << 8
  static constexpr size_t kSmallMax = kGranule << (kClasses - 1);
  struct alignas(std::max_align_t) LargeHeader {
    LargeHeader* prev;
    LargeHeader* next;
    size_t pad;
    size_t size;
  };
  static_assert(sizeof(LargeHeader) % kGranule == 0);
  static_assert(kSmallHeader + kSmallMax <= ChunkCache::kChunk);

  // The smallest class c with kGranule << c >= size.
  static size_t Class(size_t size) {
    size_t cls = 0;
    while ((kGranule << cls) < size) ++cls;
    return cls;
  }
  bool MayTake(size_t bytes) const { return bytes <= cap_ - std::min(cap_, taken_); }
  static void SetSize(void* ptr, size_t size) {
    std::memcpy(static_cast<unsigned char*>(ptr) - sizeof(size_t), &size, sizeof size);
  }
  void Link(LargeHeader* h) {
    h->prev = nullptr;
    h->next = large_;
    if (large_ != nullptr) large_->prev = h;
    large_ = h;
  }
  void Unlink(LargeHeader* h) {
    if (h->prev != nullptr) {
      h->prev->next = h->next;
    } else {
      large_ = h->next;
    }
    if (h->next != nullptr) h->next->prev = h->prev;
  }

  std::vector<void*> chunks_;
  unsigned char* bump_ = nullptr;
  size_t left_ = 0;
  void* free_[kClasses] = {};
  LargeHeader* large_ = nullptr;
  size_t taken_ = 0;  // chunks and large blocks with their headers
  size_t cap_ = std::numeric_limits<size_t>::max();
};

struct Environment::HeapState {
  Arena arena;
  size_t used = 0;
  size_t collectAt = kCollectFrom;
  bool collecting = false;
  // The evaluation's bounds (see Expired); none while the heap is being built, which must come out
  // whole: Duktape cannot unwind a set-up whose allocations fail part-way.
  bool armed = false;
  Clock::time_point start = Clock::time_point::min();
  Clock::time_point deadline = Clock::time_point::max();
  // Why the evaluation was ended (the error it fails with), once Expired said so.
  const char* endedBy = nullptr;
  // Allocations (and calls) look at the clock only now and then: once kClockEvery bytes, each
  // allocation or call counted as kAllocationWeight more, have been asked for since the last look.
  int64_t untilClock = 0;
  duk_context* ctx = nullptr;  // once the heap exists
};

namespace {

using HeapState = Environment::HeapState;

constexpr int64_t kClockEvery = int64_t{1} << 20;
constexpr int64_t kAllocationWeight = 4096;

// True once the evaluation must end: past its deadline, or past what a stop of the service
// leaves it. From then on the heap fails every allocation and its code ends at the next
// instruction, so no built-in, however long its own loop, outlives the bound.
bool Expired(HeapState* state) {
  if (!state->armed) return false;
  if (state->endedBy == nullptr) {
    const Clock::time_point now = Clock::now();
    if (now >= state->deadline) {
      state->endedBy = "RangeError: execution timeout";  // Duktape's own text for its check
    } else if (now >= StopDeadline(state->start)) {
      state->endedBy = "RangeError: execution stopped: the service is stopping";
    } else {
      return false;
    }
  }
  if (state->ctx != nullptr) js::EndRunningCode(state->ctx);
  return true;
}

// True when this allocation should fail to make Duktape collect first (see kCollectFrom).
bool CollectFirst(HeapState* state, size_t growth) {
  if (state->collecting) {
    // The retry after the collection: what is left decides the next threshold.
    state->collecting = false;
    state->collectAt = std::max(kCollectFrom, state->used * 2);
    return false;
  }
  if (state->used + growth < state->collectAt) return false;
  state->collecting = true;
  return true;
}

// True when an allocation of size bytes (or a call or recursion, size 0) must fail because the
// evaluation's time is up. Built-ins allocate or recurse as they go, so this bounds their loops,
// which the executor's check never sees.
bool TimeIsUp(HeapState* state, size_t size) {
  state->untilClock -= static_cast<int64_t>(size) + kAllocationWeight;
  if (state->untilClock > 0 && state->endedBy == nullptr) return false;
  state->untilClock = kClockEvery;
  return Expired(state);
}

}  // namespace

}  // namespace ostrel::flow::script

// Called by Duktape every few thousand bytecode instructions of the heap whose udata is given,
// and at once when Expired has ended the heap's code.
extern "C" duk_bool_t ostrel_duk_exec_timeout_check(void* udata) {
  auto* state = static_cast<ostrel::flow::script::Environment::HeapState*>(udata);
  return state != nullptr && ostrel::flow::script::Expired(state);
}

// Called by Duktape at each call and recursion of a built-in (see duk_config.h).
extern "C" duk_bool_t ostrel_duk_native_stack_check(void* udata) {
  auto* state = static_cast<ostrel::flow::script::Environment::HeapState*>(udata);
  return state != nullptr && ostrel::flow::script::TimeIsUp(state, 0);
}

namespace ostrel::flow::script {

namespace {

void* HeapAlloc(void* udata, duk_size_t size) {
  auto* state = static_cast<HeapState*>(udata);
  if (TimeIsUp(state, size) || CollectFirst(state, size)) return nullptr;
  void* ptr = state->arena.Allocate(size);
  if (ptr != nullptr) state->used += size;
  return ptr;
}

void HeapFree(void* udata, void* ptr) {
  if (ptr == nullptr) return;
  auto* state = static_cast<HeapState*>(udata);
  state->used -= Arena::SizeOf(ptr);
  state->arena.Free(ptr);
}

void* HeapRealloc(void* udata, void* ptr, duk_size_t size) {
  if (ptr == nullptr) return HeapAlloc(udata, size);
  if (size == 0) {
    HeapFree(udata, ptr);
    return nullptr;
  }
  auto* state = static_cast<HeapState*>(udata);
  const size_t old = Arena::SizeOf(ptr);
  if (TimeIsUp(state, size)) return nullptr;
  if (size > old && CollectFirst(state, size - old)) return nullptr;
  void* moved = state->arena.Reallocate(ptr, size);
  if (moved != nullptr) state->used = state->used - old + size;
  return moved;
}

// Only reached on an error outside any protected call, which this code never makes: a bug.
[[noreturn]] void HeapFatal(void*, const char* message) {
  std::fprintf(stderr, "script engine fatal error: %s\n", message != nullptr ? message : "");
  std::abort();
}

// ---- Library bytecode, compiled once per process ----------------------------------------------

struct Library {
  const char* global;  // the global the library defines
  const char* module;  // its name for require
  const char* file;
};
constexpr Library kLibraries[] = {
    {"moment", "moment", "moment.js"},
    {"_", "lodash", "lodash.min.js"},
};
constexpr int kLibraryCount = 2;

std::string_view LibrarySource(int i) { return i == 0 ? js::Moment : js::Lodash; }

struct Compiled {
  std::vector<unsigned char> library[kLibraryCount];
  std::vector<unsigned char> formatter;
  Error error;
};

// Compiles source in ctx (program or function) and dumps it to bytecode.
std::optional<std::string> CompileToBytecode(duk_context* ctx, std::string_view source,
                                             const char* file, duk_uint_t flags,
                                             std::vector<unsigned char>& out) {
  auto compile = [&](duk_context* c) {
    duk_push_string(c, file);
    duk_compile_lstring_filename(c, flags, source.data(), source.size());
    duk_dump_function(c);
    duk_size_t size = 0;
    const auto* data = static_cast<const unsigned char*>(duk_get_buffer_data(c, -1, &size));
    out.assign(data, data + size);
    duk_pop(c);
  };
  return Protect(ctx, compile);
}

const Compiled& CompiledCode() {
  static const Compiled compiled = [] {
    Compiled c;
    HeapState state;
    duk_context* ctx = duk_create_heap(HeapAlloc, HeapRealloc, HeapFree, &state, HeapFatal);
    if (ctx == nullptr) {
      c.error = errors::Errorf("cannot create a script heap");
      return c;
    }
    for (int i = 0; i < kLibraryCount && !c.error; ++i) {
      if (auto err =
              CompileToBytecode(ctx, LibrarySource(i), kLibraries[i].file, 0, c.library[i])) {
        c.error = errors::Errorf("{}: {}", kLibraries[i].file, *err);
      }
    }
    if (!c.error) {
      if (auto err = CompileToBytecode(ctx, ConsoleFormatterSource(), "console",
                                       DUK_COMPILE_FUNCTION, c.formatter)) {
        c.error = errors::Errorf("console: {}", *err);
      }
    }
    // The heap's memory goes with state.
    return c;
  }();
  return compiled;
}

// Pushes the function stored as bytecode (Duktape only reads the buffer).
void PushBytecode(duk_context* ctx, const std::vector<unsigned char>& code) {
  duk_push_external_buffer(ctx);
  duk_config_buffer(ctx, -1, const_cast<unsigned char*>(code.data()), code.size());
  duk_load_function(ctx);
}

// ---- Heap stash keys --------------------------------------------------------------------------

constexpr const char* kStashModule[kLibraryCount] = {"module.moment", "module.lodash"};
constexpr const char* kStashGetter[kLibraryCount] = {"getter.moment", "getter.lodash"};
constexpr const char* kStashFormatter = "console.format";

// ---- Lazy library globals ---------------------------------------------------------------------

duk_ret_t LazyGet(duk_context* ctx) {
  PushLibrary(ctx, duk_get_current_magic(ctx));
  return 1;
}

// An assignment before the first read replaces the lazy global, as it would replace a loaded one.
duk_ret_t LazySet(duk_context* ctx) {
  const Library& lib = kLibraries[duk_get_current_magic(ctx)];
  duk_push_global_object(ctx);
  duk_push_string(ctx, lib.global);
  duk_dup(ctx, 0);
  duk_def_prop(ctx, -3, DUK_DEFPROP_HAVE_VALUE | DUK_DEFPROP_SET_WEC | DUK_DEFPROP_FORCE);
  return 0;
}

void InstallLazyLibraries(duk_context* ctx) {
  duk_push_global_object(ctx);
  duk_push_heap_stash(ctx);
  for (int i = 0; i < kLibraryCount; ++i) {
    duk_push_string(ctx, kLibraries[i].global);
    duk_push_c_function(ctx, LazyGet, 0);
    duk_set_magic(ctx, -1, i);
    duk_dup(ctx, -1);
    duk_put_prop_string(ctx, -4, kStashGetter[i]);
    duk_push_c_function(ctx, LazySet, 1);
    duk_set_magic(ctx, -1, i);
    duk_def_prop(ctx, -5,
                 DUK_DEFPROP_HAVE_GETTER | DUK_DEFPROP_HAVE_SETTER | DUK_DEFPROP_SET_ENUMERABLE |
                     DUK_DEFPROP_SET_CONFIGURABLE);
  }
  duk_pop_2(ctx);
}

// Defines key of obj from the property descriptor at desc (as Object.getOwnPropertyDescriptor
// gives it), or deletes the property when desc is undefined.
void RestoreProperty(duk_context* ctx, duk_idx_t obj, const char* key, duk_idx_t desc) {
  obj = duk_normalize_index(ctx, obj);
  desc = duk_normalize_index(ctx, desc);
  if (!duk_is_object(ctx, desc)) {
    duk_del_prop_string(ctx, obj, key);
    return;
  }
  duk_uint_t flags =
      DUK_DEFPROP_FORCE | DUK_DEFPROP_HAVE_ENUMERABLE | DUK_DEFPROP_HAVE_CONFIGURABLE;
  if (duk_get_prop_string(ctx, desc, "enumerable") && duk_to_boolean(ctx, -1)) {
    flags |= DUK_DEFPROP_ENUMERABLE;
  }
  duk_pop(ctx);
  if (duk_get_prop_string(ctx, desc, "configurable") && duk_to_boolean(ctx, -1)) {
    flags |= DUK_DEFPROP_CONFIGURABLE;
  }
  duk_pop(ctx);
  duk_push_string(ctx, key);
  if (duk_has_prop_string(ctx, desc, "get") || duk_has_prop_string(ctx, desc, "set")) {
    flags |= DUK_DEFPROP_HAVE_GETTER | DUK_DEFPROP_HAVE_SETTER;
    duk_get_prop_string(ctx, desc, "get");
    duk_get_prop_string(ctx, desc, "set");
  } else {
    flags |= DUK_DEFPROP_HAVE_VALUE | DUK_DEFPROP_HAVE_WRITABLE;
    if (duk_get_prop_string(ctx, desc, "writable") && duk_to_boolean(ctx, -1)) {
      flags |= DUK_DEFPROP_WRITABLE;
    }
    duk_pop(ctx);
    duk_get_prop_string(ctx, desc, "value");
  }
  duk_def_prop(ctx, obj, flags);
}

// ---- require ----------------------------------------------------------------------------------

// Only the two bundled libraries can be required; nothing is ever read from disk.
duk_ret_t Require(duk_context* ctx) {
  const char* name = duk_to_string(ctx, 0);
  for (int i = 0; i < kLibraryCount; ++i) {
    if (std::strcmp(name, kLibraries[i].module) == 0) {
      PushLibrary(ctx, i);
      return 1;
    }
  }
  return duk_error(ctx, DUK_ERR_ERROR,
                   "Cannot find module '%s': scripts can require only 'moment' and 'lodash'", name);
}

void InstallRequire(duk_context* ctx) {
  duk_push_c_function(ctx, Require, 1);
  duk_put_global_string(ctx, "require");
}

// ---- Pool of prepared environments ------------------------------------------------------------

constexpr size_t kPoolCapacity = 4;

class EnvironmentPool {
 public:
  explicit EnvironmentPool(size_t capacity) : capacity_(capacity) {
    worker_ = std::thread([this] { Fill(); });
  }
  EnvironmentPool(const EnvironmentPool&) = delete;
  EnvironmentPool& operator=(const EnvironmentPool&) = delete;
  ~EnvironmentPool() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    changed_.notify_all();
    worker_.join();
  }

  std::unique_ptr<Environment> TryTake() {
    std::unique_ptr<Environment> env;
    {
      std::lock_guard lock(mu_);
      if (ready_.empty()) return nullptr;
      env = std::move(ready_.front());
      ready_.pop_front();
    }
    changed_.notify_all();
    return env;
  }

 private:
  void Fill() {
    std::unique_lock lock(mu_);
    while (!stop_) {
      if (ready_.size() >= capacity_) {
        changed_.wait(lock, [&] { return stop_ || ready_.size() < capacity_; });
        continue;
      }
      lock.unlock();
      auto env = Environment::Create(Libraries::kLoaded);
      lock.lock();
      if (env.ok()) {
        ready_.push_back(std::move(*env));
      } else {
        // The limits are too tight for a loaded environment; callers build lazy ones meanwhile.
        changed_.wait_for(lock, std::chrono::milliseconds(200), [&] { return stop_; });
      }
    }
  }

  const size_t capacity_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<std::unique_ptr<Environment>> ready_;
  bool stop_ = false;
  std::thread worker_;  // last: started once everything above exists
};

EnvironmentPool& Pool() {
  // The compiled code must outlive the pool's thread: made first, destroyed last.
  (void)CompiledCode();
  static EnvironmentPool pool(kPoolCapacity);
  return pool;
}

}  // namespace

// ---- Environment ------------------------------------------------------------------------------

Environment::Environment() : state_(std::make_unique<HeapState>()) {}

// The heap goes with its arena (see Arena): no finalizer runs, no collection is needed.
Environment::~Environment() = default;

void Environment::Arm(const ScriptLimits& limits) {
  state_->arena.SetCap(limits.heapBytes);
  state_->armed = true;
  state_->start = Clock::now();
  state_->deadline = state_->start + limits.timeout;
  state_->untilClock = kClockEvery;
}

size_t Environment::HeapBytes() const { return state_->used; }

std::string Environment::Explain(std::string thrown) const {
  return state_->endedBy != nullptr ? state_->endedBy : std::move(thrown);
}

Result<std::unique_ptr<Environment>> Environment::Create(Libraries libraries) {
  const Compiled& compiled = CompiledCode();
  if (compiled.error) return compiled.error;
  std::unique_ptr<Environment> env(new Environment());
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
  return env;
}

void PushLibrary(duk_context* ctx, int library) {
  const Library& lib = kLibraries[library];
  duk_push_heap_stash(ctx);
  const duk_idx_t stash = duk_get_top_index(ctx);
  if (duk_has_prop_string(ctx, stash, kStashModule[library])) {
    duk_get_prop_string(ctx, stash, kStashModule[library]);
    duk_remove(ctx, stash);
    return;
  }
  duk_push_global_object(ctx);
  const duk_idx_t global = duk_get_top_index(ctx);
  // Was the global still the lazy accessor, or did the script replace or delete it?
  duk_push_string(ctx, lib.global);
  duk_get_prop_desc(ctx, global, 0);
  const duk_idx_t desc = duk_get_top_index(ctx);
  bool untouched = false;
  if (duk_is_object(ctx, desc)) {
    duk_get_prop_string(ctx, desc, "get");
    duk_get_prop_string(ctx, stash, kStashGetter[library]);
    untouched = duk_strict_equals(ctx, -1, -2);
    duk_pop_2(ctx);
  }
  // The library assigns its global itself; give it a plain property to assign to, so that it sees
  // the global undefined while it loads, as it would in a fresh heap.
  duk_push_string(ctx, lib.global);
  duk_push_undefined(ctx);
  duk_def_prop(ctx, global, DUK_DEFPROP_HAVE_VALUE | DUK_DEFPROP_SET_WEC | DUK_DEFPROP_FORCE);

  PushBytecode(ctx, CompiledCode().library[library]);
  duk_dup(ctx, global);
  duk_call_method(ctx, 0);
  duk_pop(ctx);

  duk_get_prop_string(ctx, global, lib.global);
  duk_dup_top(ctx);
  duk_put_prop_string(ctx, stash, kStashModule[library]);
  if (!untouched) RestoreProperty(ctx, global, lib.global, desc);
  // [stash global desc module] -> [module]
  duk_replace(ctx, stash);
  duk_pop_2(ctx);
}

void PushConsoleFormatter(duk_context* ctx) {
  duk_push_heap_stash(ctx);
  if (!duk_get_prop_string(ctx, -1, kStashFormatter)) {
    duk_pop(ctx);
    PushBytecode(ctx, CompiledCode().formatter);
    duk_dup_top(ctx);
    duk_put_prop_string(ctx, -3, kStashFormatter);
  }
  duk_remove(ctx, -2);
}

Result<std::unique_ptr<Environment>> TakeEnvironment() {
  if (std::unique_ptr<Environment> env = Pool().TryTake()) return env;
  return Environment::Create(Libraries::kLazy);
}

}  // namespace ostrel::flow::script
