// The globals a script environment offers besides ECMAScript's own: a `require` that hands out
// only the bundled libraries, and the library globals `moment` and `_` that load on first use.
// (The console is in console.cc.) PushLibrary and PushConsoleFormatter are declared in env.h.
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

}  // namespace ostrel::flow::script
