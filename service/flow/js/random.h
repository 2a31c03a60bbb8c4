// Seeding Math.random of a heap, for heaps that are put back to an earlier state of theirs.
#pragma once

#include <duktape.h>

#include <cstdint>

namespace ostrel::flow::js {

// Gives the heap of ctx a new Math.random sequence derived from seed (as Duktape derives the
// first one from the time when it makes the heap). Call it on the thread that runs the heap,
// outside any call into it.
void SeedRandom(duk_context* ctx, uint64_t seed);

}  // namespace ostrel::flow::js
