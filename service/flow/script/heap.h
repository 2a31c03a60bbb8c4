// The memory of script heaps and the bounds an evaluation gets: an arena per heap over a cache of
// chunks shared by the process (an arena can put its heap back as it was when sealed), Duktape's
// allocation hooks, and the checks of the evaluation's deadline and of the service's stop that
// those hooks (and Duktape's interrupt hooks) make.
//
// Thread-safety: a heap's state and arena belong to the thread using the heap; the chunk cache
// and the limits (SetScriptLimits, StopScripts) may be used from any thread.
#pragma once

#include <absl/base/thread_annotations.h>
#include <duktape.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "service/flow/script/env.h"
#include "service/util/sync/mutex.h"

namespace ostrel::flow::script {

struct LibraryCode;

using Clock = std::chrono::steady_clock;

// Duktape collects cyclic garbage only when an allocation fails (no periodic collection in this
// build), so the allocator fails one allocation each time the heap doubles past kCollectFrom:
// Duktape then collects and retries, and the next threshold follows from what survived.
constexpr size_t kCollectFrom = size_t{16} << 20;

// Chunks of freed arenas, kept for the next heaps: fresh memory from the system costs a page
// fault per page, a fifth of an evaluation when every heap started from new pages.
class ChunkCache {
 public:
  static constexpr size_t kChunk = size_t{64} << 10;

  void* Take() ABSL_LOCKS_EXCLUDED(mu_) {
    {
      util::sync::MutexLock lock(mu_);
      if (!spare_.empty()) {
        void* chunk = spare_.back();
        spare_.pop_back();
        return chunk;
      }
    }
    return std::malloc(kChunk);
  }
  // Takes chunks[keep..] back (the first keep stay where they are).
  void Give(std::vector<void*>& chunks, size_t keep = 0) ABSL_LOCKS_EXCLUDED(mu_) {
    util::sync::MutexLock lock(mu_);
    while (chunks.size() > keep && spare_.size() < kMaxSpare) {
      spare_.push_back(chunks.back());
      chunks.pop_back();
    }
    for (size_t i = keep; i < chunks.size(); ++i) std::free(chunks[i]);
    chunks.resize(std::min(keep, chunks.size()));
  }
  ~ChunkCache() {
    for (void* chunk : spare_) std::free(chunk);
  }

 private:
  static constexpr size_t kMaxSpare = 1024;  // 64 MiB
  util::sync::Mutex mu_;
  std::vector<void*> spare_ ABSL_GUARDED_BY(mu_);
};

// The cache every arena of the process uses.
ChunkCache& Chunks();

// The memory of one heap. Blocks up to 4 KiB come from chunks, with a free list per power-of-two
// size class (so that growing a block within its class stays in place); larger ones from malloc,
// linked so that they can be found again. A heap is never handed to duk_destroy_heap: that runs
// three full collections for finalizers (a third of an evaluation's time with both libraries
// loaded), and a script's finalizers must not run after its evaluation anyway. Dropping the arena
// frees everything, as Duktape holds nothing but memory.
//
// For the same reason a heap can be put back as it was: Seal keeps a copy of every byte the arena
// holds (the image), and Restore frees what was allocated since and copies the image back over
// the blocks it came from, which stay allocated at their addresses. Every pointer Duktape holds
// is into its own blocks (or to static code and data), so the heap is then exactly the heap that
// was sealed, whatever ran in it meanwhile.
//
// The cap bounds what the arena takes from the system (whole chunks and large blocks with their
// headers, the image's among them), not what Duktape asked for: headers, size classes and free
// lists of other classes make the two differ (by a tenth for a heap with both libraries loaded,
// by far more for one that holds many tiny blocks).
class Arena {
 public:
  Arena() = default;
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;
  ~Arena();

  void* Allocate(size_t size) {
    if (size <= kSmallMax) {
      const size_t cls = Class(size);
      unsigned char* block;
      if (free_[cls] != nullptr) {
        block = static_cast<unsigned char*>(free_[cls]);
        std::memcpy(&free_[cls], block + kSmallHeader, sizeof(void*));
      } else {
        const size_t total = kSmallHeader + ClassSize(cls);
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
    header->inImage = false;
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
    // A block of the image stays where it is (and counted) until the arena goes.
    if (header->inImage) return;
    taken_ -= sizeof(LargeHeader) + size;
    std::free(header);
  }

  void* Reallocate(void* ptr, size_t size) {
    const size_t old = SizeOf(ptr);
    if (old <= kSmallMax && size <= kSmallMax && Class(old) == Class(size)) {
      SetSize(ptr, size);
      return ptr;
    }
    if (old > kSmallMax && size > kSmallMax && !(static_cast<LargeHeader*>(ptr) - 1)->inImage) {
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

  // Keeps a copy of everything the arena holds now as its image. Once only.
  void Seal();
  // Frees what was allocated since Seal and copies the image back into its blocks.
  void Restore();
  // Bytes the image holds (what Restore copies).
  size_t ImageBytes() const { return image_ == nullptr ? 0 : image_->bytes.size(); }

  static size_t SizeOf(const void* ptr) {
    size_t size = 0;
    std::memcpy(&size, static_cast<const unsigned char*>(ptr) - sizeof(size_t), sizeof size);
    return size;
  }

 private:
  // Every block keeps its size in the last word before it. Small blocks are aligned to 8 bytes,
  // all Duktape asks for (DUK_USE_ALIGN_BY), large ones as malloc aligns.
  static constexpr size_t kGranule = 8;
  static constexpr size_t kSmallHeader = sizeof(size_t);
  // Size classes: every multiple of 8 up to 512 (most of Duktape's objects and strings are below,
  // and these fit them closely), then four to each doubling up to 4 KiB.
  static constexpr size_t kFine = 64;
  static constexpr size_t kClasses = kFine + 12;
  static constexpr size_t kSmallMax = 4096;
  struct alignas(std::max_align_t) LargeHeader {
    LargeHeader* prev;
    LargeHeader* next;
    size_t inImage;  // part of the image: never freed or moved before the arena goes
    size_t size;
  };
  static_assert(sizeof(LargeHeader) % kGranule == 0);
  static_assert(kSmallHeader + kSmallMax <= ChunkCache::kChunk);

  // What the arena held when sealed: its first chunks, its large blocks then, their bytes, and
  // the arena's own fields then.
  struct Image {
    size_t chunks = 0;
    size_t lastChunkBytes = 0;  // of the last of those chunks, the part in use
    std::vector<std::pair<LargeHeader*, size_t>> large;  // with their whole size
    std::vector<unsigned char> bytes;
    unsigned char* bump = nullptr;
    size_t left = 0;
    void* free[kClasses] = {};
    LargeHeader* largeList = nullptr;
    size_t taken = 0;
  };

  // The smallest class whose blocks hold size bytes (size <= kSmallMax).
  static size_t Class(size_t size) {
    if (size <= kFine * kGranule) return size == 0 ? 0 : (size - 1) / kGranule;
    const size_t bits = std::bit_width(size - 1);  // 10 .. 12
    return kFine + (bits - 10) * 4 + ((size - 1) >> (bits - 3)) - 4;
  }
  static size_t ClassSize(size_t cls) {
    if (cls < kFine) return (cls + 1) * kGranule;
    const size_t step = (cls - kFine) / 4;
    return ((cls - kFine) % 4 + 5) << (step + 7);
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
  // Frees the large blocks allocated since Seal (all of them when there is no image).
  void FreeLargeOutsideImage();

  std::vector<void*> chunks_;
  unsigned char* bump_ = nullptr;
  size_t left_ = 0;
  void* free_[kClasses] = {};
  LargeHeader* large_ = nullptr;
  size_t taken_ = 0;  // chunks and large blocks with their headers
  size_t cap_ = std::numeric_limits<size_t>::max();
  std::unique_ptr<Image> image_;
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
  // An allocation failed (for the cap, or the system's memory).
  bool refused = false;
  // Allocations (and calls) look at the clock only now and then: once kClockEvery bytes, each
  // allocation or call counted as kAllocationWeight more, have been asked for since the last look.
  int64_t untilClock = 0;
  duk_context* ctx = nullptr;  // once the heap exists
  // Where the armed evaluation's console writes (see Arm).
  Console* console = nullptr;
  // What the heap's library globals load (see globals.h); the environment keeps it alive.
  const LibraryCode* code = nullptr;
  // used and collectAt when the arena was sealed.
  size_t sealedUsed = 0;
  size_t sealedCollectAt = kCollectFrom;
};

using HeapState = Environment::HeapState;

constexpr int64_t kClockEvery = int64_t{1} << 20;

// Duktape's memory functions for a heap whose udata is its HeapState.
void* HeapAlloc(void* udata, duk_size_t size);
void HeapFree(void* udata, void* ptr);
void* HeapRealloc(void* udata, void* ptr, duk_size_t size);
[[noreturn]] void HeapFatal(void*, const char* message);

// The state of a heap made with the functions above.
HeapState& StateOf(duk_context* ctx);

}  // namespace ostrel::flow::script
