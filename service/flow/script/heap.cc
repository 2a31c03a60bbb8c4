// Script heaps' memory and the bounds its hooks enforce (see heap.h).
#include "service/flow/script/heap.h"

#include <atomic>
#include <cstdio>

#include "service/flow/js/interrupt.h"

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

// Constant-initialized, so destroyed after everything made while the process runs, among them a
// default environment pool whose thread allocates until it is joined.
constinit ChunkCache chunks;

}  // namespace

ChunkCache& Chunks() { return chunks; }

Arena::~Arena() {
  FreeLargeOutsideImage();
  if (image_ != nullptr) {
    for (const auto& [header, bytes] : image_->large) std::free(header);
  }
  Chunks().Give(chunks_);
}

void Arena::FreeLargeOutsideImage() {
  for (LargeHeader* h = large_; h != nullptr;) {
    LargeHeader* next = h->next;
    if (!h->inImage) std::free(h);
    h = next;
  }
}

void Arena::Seal() {
  auto image = std::make_unique<Image>();
  image->chunks = chunks_.size();
  image->lastChunkBytes = chunks_.empty() ? 0 : ChunkCache::kChunk - left_;
  size_t total = image->chunks == 0 ? 0 : (image->chunks - 1) * ChunkCache::kChunk;
  total += image->lastChunkBytes;
  for (LargeHeader* h = large_; h != nullptr; h = h->next) {
    h->inImage = true;
    image->large.emplace_back(h, sizeof(LargeHeader) + h->size);
    total += sizeof(LargeHeader) + h->size;
  }
  image->bytes.resize(total);
  unsigned char* out = image->bytes.data();
  for (size_t i = 0; i < image->chunks; ++i) {
    const size_t n = i + 1 == image->chunks ? image->lastChunkBytes : ChunkCache::kChunk;
    std::memcpy(out, chunks_[i], n);
    out += n;
  }
  for (const auto& [header, bytes] : image->large) {
    std::memcpy(out, header, bytes);
    out += bytes;
  }
  image->bump = bump_;
  image->left = left_;
  std::copy(std::begin(free_), std::end(free_), std::begin(image->free));
  image->largeList = large_;
  image->taken = taken_;
  image_ = std::move(image);
}

void Arena::Restore() {
  FreeLargeOutsideImage();
  Chunks().Give(chunks_, image_->chunks);
  const unsigned char* in = image_->bytes.data();
  for (size_t i = 0; i < image_->chunks; ++i) {
    const size_t n = i + 1 == image_->chunks ? image_->lastChunkBytes : ChunkCache::kChunk;
    std::memcpy(chunks_[i], in, n);
    in += n;
  }
  for (const auto& [header, bytes] : image_->large) {
    std::memcpy(header, in, bytes);
    in += bytes;
  }
  bump_ = image_->bump;
  left_ = image_->left;
  std::copy(std::begin(image_->free), std::end(image_->free), std::begin(free_));
  large_ = image_->largeList;
  taken_ = image_->taken;
}

namespace {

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

void* HeapAlloc(void* udata, duk_size_t size) {
  auto* state = static_cast<HeapState*>(udata);
  if (TimeIsUp(state, size) || CollectFirst(state, size)) return nullptr;
  void* ptr = state->arena.Allocate(size);
  if (ptr == nullptr) {
    state->refused = true;
    return nullptr;
  }
  state->used += size;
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
  if (moved == nullptr) {
    state->refused = true;
    return nullptr;
  }
  state->used = state->used - old + size;
  return moved;
}

// Only reached on an error outside any protected call, which this code never makes: a bug.
[[noreturn]] void HeapFatal(void*, const char* message) {
  std::fprintf(stderr, "script engine fatal error: %s\n", message != nullptr ? message : "");
  std::abort();
}

HeapState& StateOf(duk_context* ctx) {
  duk_memory_functions functions;
  duk_get_memory_functions(ctx, &functions);
  return *static_cast<HeapState*>(functions.udata);
}

}  // namespace ostrel::flow::script
