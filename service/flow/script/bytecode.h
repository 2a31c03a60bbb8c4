// The bundled libraries (moment, lodash) and the console formatter compiled to Duktape bytecode,
// so that a heap loads a library instead of parsing its text. The environment pool (pool.h) owns
// the code the process uses; each environment keeps the code it loads from.
//
// Thread-safety: compiled code is only read once made; any thread may use it.
#pragma once

#include <duktape.h>

#include <memory>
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

struct LibraryCode {
  std::vector<unsigned char> library[kLibraryCount];
  std::vector<unsigned char> formatter;
  Error error;  // why compiling failed (the code is then incomplete)

  // Compiles both libraries and the console formatter (some tens of milliseconds).
  static std::shared_ptr<const LibraryCode> Compile();
};

// Pushes the function stored as bytecode (Duktape only reads the buffer).
void PushBytecode(duk_context* ctx, const std::vector<unsigned char>& code);
// The bytecode of the function on top of the stack, which stays there.
std::vector<unsigned char> DumpBytecode(duk_context* ctx);

}  // namespace ostrel::flow::script
