// Script programs compiled once: a script template's program is compiled the first time its text
// is seen and loaded from its bytecode afterwards, which costs half of compiling it again.
//
// Thread-safety: PushProgram may be called from any thread, on a heap that thread runs; the
// compiled programs are shared by the process and only read once made.
#pragma once

#include <duktape.h>

#include <string_view>

namespace ostrel::flow::script {

// Pushes program (ECMAScript program text) compiled, as duk_compile_lstring_filename with the
// file name "script" compiles it. Throws (a Duktape error) when it does not compile; only
// programs that compile and are at most kMaxCachedProgram bytes long are kept. Must run inside
// a protected call.
void PushProgram(duk_context* ctx, std::string_view program);

// Longer programs are compiled each time (script templates are far shorter).
constexpr size_t kMaxCachedProgram = size_t{64} << 10;

}  // namespace ostrel::flow::script
