// Duktape itself (the copy of duktape.c in the build tree), compiled in this unit together with
// the hooks the public API lacks, which need the engine's internals.
#include "duktape.cc"
#include "service/flow/js/interrupt.h"
#include "service/flow/js/random.h"

namespace ostrel::flow::js {

void EndRunningCode(duk_context* ctx) {
  duk_heap* heap = ctx->heap;
  // The executor runs its interrupt, and so the timeout check, before its next instruction.
  if (heap->curr_thread != nullptr) heap->curr_thread->interrupt_counter = 0;
  // Every allocation fails from now on and the heap is dropped whole afterwards, so nothing is
  // worth collecting or freeing: no mark-and-sweep (Duktape would run ten before giving up on
  // each allocation), no freeing of what the unwinding releases (seconds for a heap of millions
  // of objects), no finalizers. These are the settings Duktape itself uses while it destroys a
  // heap; a collection under way resets them when it ends, so this waits for the next call.
  if (heap->ms_running == 0) {
    heap->ms_running = 2;
    ++heap->ms_prevent_count;
    ++heap->pf_prevent_count;
  }
}

void SeedRandom(duk_context* ctx, uint64_t seed) {
  // The state and its preparation of Duktape's own seeding in duk_heap_alloc (xoroshiro128+ on
  // this configuration, which has 64-bit operations and prefers speed).
  static_assert(sizeof(ctx->heap->rnd_state) == 2 * sizeof(duk_uint64_t));
  ctx->heap->rnd_state[0] = seed;
  ctx->heap->rnd_state[1] = 0;
  duk_util_tinyrandom_prepare_seed(ctx);
}

}  // namespace ostrel::flow::js
