// The globals a script environment offers besides ECMAScript's own: a `require` that hands out
// only the bundled libraries, and the library globals `moment` and `_` that load on first use.
// The console object itself is made in console.cc, with the formatter loaded here.
//
// Thread-safety: these work on one heap, which belongs to the calling thread.
#pragma once

#include <duktape.h>

namespace ostrel::flow::script {

// Installs the global `require`. Must run inside a protected call.
void InstallRequire(duk_context* ctx);

// Installs `moment` and `_` as accessors that load their library on first use. Must run inside a
// protected call.
void InstallLazyLibraries(duk_context* ctx);

// Loads library i (0 moment, 1 lodash) into the heap if it is not loaded yet and pushes its value.
// Must run inside a protected call.
void PushLibrary(duk_context* ctx, int library);

// Pushes the console formatter function (Node's util.format), loading it on first use.
void PushConsoleFormatter(duk_context* ctx);

}  // namespace ostrel::flow::script
