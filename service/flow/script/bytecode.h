// The bundled libraries (moment, lodash) and the console formatter compiled to Duktape bytecode,
// once per process, so that a heap loads a library instead of parsing its text.
//
// Thread-safety: the compiled code is made once and only read afterwards; any thread may use it.
#pragma once

#include <duktape.h>

#include <vector>

#include "service/errors/result.h"

namespace ostrel::flow::script {

struct Library {
  const char* global;  // the global the library defines
  const char* module;  // its name for require
  const char* file;
};
inline constexpr Library kLibraries[] = {
    {"moment", "moment", "moment.js"},
    {"_", "lodash", "lodash.min.js"},
};
constexpr int kLibraryCount = 2;

struct Compiled {
  std::vector<unsigned char> library[kLibraryCount];
  std::vector<unsigned char> formatter;
  Error error;
};

// The compiled code of the process, compiled on first use.
const Compiled& CompiledCode();

// Pushes the function stored as bytecode (Duktape only reads the buffer).
void PushBytecode(duk_context* ctx, const std::vector<unsigned char>& code);

}  // namespace ostrel::flow::script
