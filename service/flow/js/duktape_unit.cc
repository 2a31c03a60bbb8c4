// Duktape itself (the copy of duktape.c in the build tree), compiled in this unit together with
// the one hook the public API lacks, which needs the engine's internals.
#include "duktape.cc"
#include "service/flow/js/interrupt.h"

namespace ostrel::flow::js {

void EndRunningCode(duk_context* ctx) {
  duk_heap* heap = ctx->heap;
  // The executor runs its interrupt, and so the timeout check, before its next instruction.
  if (heap->curr_thread != nullptr) heap->curr_thread->interrupt_counter = 0;
  // Every allocation fails from now on, so the collections Duktape runs before giving up on one
  // would only cost time. Bumped outside a collection only: one resets the count when it ends.
  if (heap->ms_running == 0) ++heap->ms_prevent_count;
}

}  // namespace ostrel::flow::js
