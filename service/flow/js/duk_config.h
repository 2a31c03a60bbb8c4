/* Duktape configuration of the script environments: the stock Debian configuration plus the
 * execution-timeout hook (a runaway script is interrupted), fast integers, no periodic garbage
 * collection, and C++ exceptions for Duktape's own error unwinding, so C++ code called from
 * scripts keeps its destructors.
 *
 * This file is copied into the build tree next to a copy of duktape.c/duktape.h: duktape.h
 * includes "duk_config.h" with quotes, which finds the file in its own directory first, so a
 * wrapper earlier on the include path would never be seen. */
#if !defined(OSTREL_DUK_CONFIG_WRAPPER_H)
#define OSTREL_DUK_CONFIG_WRAPPER_H

#include "/usr/share/duktape/duk_config.h"

#undef DUK_USE_INTERRUPT_COUNTER
#define DUK_USE_INTERRUPT_COUNTER

#undef DUK_USE_EXEC_TIMEOUT_CHECK
#if defined(__cplusplus)
extern "C" {
#endif
/* Returns non-zero once the evaluation owning the heap (udata) must end: past its deadline, or
 * stopped with the service. Allocations check the same, as built-ins never reach this hook. */
duk_bool_t ostrel_duk_exec_timeout_check(void *udata);
#if defined(__cplusplus)
}
#endif
#define DUK_USE_EXEC_TIMEOUT_CHECK(udata) ostrel_duk_exec_timeout_check((udata))

/* The same bound where built-ins recurse (a regular expression backtracking, JSON, the compiler)
 * and at each call, so that a built-in which neither allocates nor returns to the executor ends
 * too (it throws a RangeError). Duktape expands this only in duk_native_stack_check(thr). */
#if defined(__cplusplus)
extern "C" {
#endif
duk_bool_t ostrel_duk_native_stack_check(void *udata);
#if defined(__cplusplus)
}
#endif
#undef DUK_USE_NATIVE_STACK_CHECK
#define DUK_USE_NATIVE_STACK_CHECK() ostrel_duk_native_stack_check((thr)->heap->heap_udata)

#undef DUK_USE_FASTINT
#define DUK_USE_FASTINT

/* Heaps live for one evaluation. Periodic mark-and-sweep, timed by allocation counts, spent about
 * 40 % of an evaluation while the libraries load; reference counting frees most garbage, and the
 * allocator forces a collection when a heap doubles (see script/heap.cc). */
#undef DUK_USE_VOLUNTARY_GC

#if !defined(__cplusplus)
#error "Duktape is built and used as C++ here (DUK_USE_CPP_EXCEPTIONS)"
#endif
#undef DUK_USE_CPP_EXCEPTIONS
#define DUK_USE_CPP_EXCEPTIONS
#include <exception>
#include <stdexcept>

#endif
