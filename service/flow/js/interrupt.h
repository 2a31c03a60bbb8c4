// Ending a script where it runs, for the bounds of an evaluation.
#pragma once

#include <duktape.h>

namespace ostrel::flow::js {

// Makes the code running in the heap of ctx end as soon as possible; the heap must not be used
// for anything else afterwards, but dropped. Call it on the thread that runs the heap, again at
// each allocation, with the evaluation's timeout check already answering true and its
// allocations failing: the executor then checks at its next instruction, and no garbage
// collection, freeing or finalizer runs any more.
void EndRunningCode(duk_context* ctx);

}  // namespace ostrel::flow::js
