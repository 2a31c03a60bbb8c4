// The libraries' bytecode (see bytecode.h).
#include "service/flow/script/bytecode.h"

#include <optional>
#include <string>
#include <string_view>

#include "service/flow/js/js.h"
#include "service/flow/script/env.h"
#include "service/flow/script/heap.h"

namespace ostrel::flow::script {

namespace {

// The index must follow the order of kLibraries, or a library's code would be stored under the
// other's name.
std::string_view LibrarySource(int i) { return i == 0 ? js::Moment : js::Lodash; }

// Compiles source in ctx (program or function) and dumps it to bytecode.
std::optional<std::string> CompileToBytecode(duk_context* ctx, std::string_view source,
                                             const char* file, duk_uint_t flags,
                                             std::vector<unsigned char>& out) {
  // Runs inside Protect, so a script error while compiling comes back as text instead of leaving
  // this function.
  auto compile = [&](duk_context* c) {
    duk_push_string(c, file);
    duk_compile_lstring_filename(c, flags, source.data(), source.size());
    out = DumpBytecode(c);
    duk_pop(c);
  };
  return Protect(ctx, compile);
}

}  // namespace

std::shared_ptr<const LibraryCode> LibraryCode::Compile() {
  auto c = std::make_shared<LibraryCode>();
  HeapState state;
  duk_context* ctx = duk_create_heap(HeapAlloc, HeapRealloc, HeapFree, &state, HeapFatal);
  // Callers get an object even on failure and must check error before using the code.
  if (ctx == nullptr) {
    c->error = errors::Errorf("cannot create a script heap");
    return c;
  }
  // Stops at the first failure, so error names the file that caused it.
  for (int i = 0; i < kLibraryCount && !c->error; ++i) {
    if (auto err = CompileToBytecode(ctx, LibrarySource(i), kLibraries[i].file, 0, c->library[i])) {
      c->error = errors::Errorf("{}: {}", kLibraries[i].file, *err);
    }
  }
  if (!c->error) {
    // The formatter is compiled as a function expression, whereas the libraries, with flags 0, are
    // compiled as programs.
    if (auto err = CompileToBytecode(ctx, ConsoleFormatterSource(), "console", DUK_COMPILE_FUNCTION,
                                     c->formatter)) {
      c->error = errors::Errorf("console: {}", *err);
    }
  }
  // The heap's memory goes with state.
  return c;
}

std::vector<unsigned char> DumpBytecode(duk_context* ctx) {
  // duk_dump_function replaces the function on top with its bytecode, so a duplicate is dumped and
  // the original stays. The bytes are copied out before the pop, since the buffer belongs to the
  // heap.
  duk_dup_top(ctx);
  duk_dump_function(ctx);
  duk_size_t size = 0;
  const auto* data = static_cast<const unsigned char*>(duk_get_buffer_data(ctx, -1, &size));
  std::vector<unsigned char> code(data, data + size);
  duk_pop(ctx);
  return code;
}

// Pushes the function stored as bytecode (Duktape only reads the buffer).
void PushBytecode(duk_context* ctx, const std::vector<unsigned char>& code) {
  // An external buffer points at code without copying it, so code must stay alive and unchanged
  // through the load, which replaces the buffer with the function.
  duk_push_external_buffer(ctx);
  duk_config_buffer(ctx, -1, const_cast<unsigned char*>(code.data()), code.size());
  duk_load_function(ctx);
}

}  // namespace ostrel::flow::script
