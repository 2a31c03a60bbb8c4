// Programs compiled once, by their text (see programs.h).
#include "service/flow/script/programs.h"

#include <absl/base/thread_annotations.h>

#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "service/flow/script/bytecode.h"
#include "service/util/sync/mutex.h"

namespace ostrel::flow::script {

namespace {

// The cache starts over once it holds this many programs or bytes (text and bytecode): the
// programs of a service are its script templates, far fewer, so only a stream of distinct texts
// ever gets there, and then keeping any of them would not pay either.
constexpr size_t kMaxPrograms = 1024;
constexpr size_t kMaxBytes = size_t{16} << 20;

struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

using Code = std::shared_ptr<const std::vector<unsigned char>>;

struct Cache {
  util::sync::Mutex mu;
  std::unordered_map<std::string, Code, TextHash, std::equal_to<>> byText ABSL_GUARDED_BY(mu);
  size_t bytes ABSL_GUARDED_BY(mu) = 0;
};

Cache& Programs() {
  static Cache cache;
  return cache;
}

}  // namespace

void PushProgram(duk_context* ctx, std::string_view program) {
  const bool cached = program.size() <= kMaxCachedProgram;
  Cache& cache = Programs();
  if (cached) {
    Code code;
    {
      util::sync::MutexLock lock(cache.mu);
      if (auto it = cache.byText.find(program); it != cache.byText.end()) code = it->second;
    }
    if (code != nullptr) {
      PushBytecode(ctx, *code);
      return;
    }
  }
  duk_push_string(ctx, "script");
  duk_compile_lstring_filename(ctx, 0, program.data(), program.size());
  if (!cached) return;
  auto code = std::make_shared<const std::vector<unsigned char>>(DumpBytecode(ctx));
  const size_t bytes = program.size() + code->size();
  util::sync::MutexLock lock(cache.mu);
  if (cache.byText.size() >= kMaxPrograms || cache.bytes + bytes > kMaxBytes) {
    cache.byText.clear();
    cache.bytes = 0;
  }
  if (cache.byText.emplace(program, std::move(code)).second) cache.bytes += bytes;
}

}  // namespace ostrel::flow::script
