// The pool of script environments (see pool.h).
#include "service/flow/script/pool.h"

#include <string_view>
#include <utility>
#include <vector>

#include "service/flow/script/bytecode.h"

namespace ostrel::flow::script {

// Picks an environment kind from a script's text, hands out a waiting environment of that kind or
// builds one, and resets environments on their way back in. mu_ guards just the waiting lists and
// the stop flag; building and resetting run outside it, so a slow one does not block other
// threads. The process-wide slot shares ownership with its callers, so a pool replaced during an
// evaluation lives until that evaluation lets go of it.
EnvironmentPool::EnvironmentPool(size_t capacity) : capacity_(capacity) {}

EnvironmentPool::~EnvironmentPool() = default;

const std::shared_ptr<const LibraryCode>& EnvironmentPool::Code() {
  // Callers that arrive during the first compile wait here for it to finish, so reading code_
  // afterwards needs no lock.
  std::call_once(compiled_, [this] { code_ = LibraryCode::Compile(); });
  return code_;
}

Result<std::unique_ptr<Environment>> EnvironmentPool::Build(Libraries libraries) {
  return Environment::Create(libraries, Code());
}

Libraries EnvironmentPool::KindFor(std::string_view script) {
  auto inName = [](char c) {
    // Bytes from 0x80 up belong to names, so a non-ASCII letter next to an underscore does not
    // leave a lone `_`.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '$' || static_cast<unsigned char>(c) >= 0x80;
  };
  for (size_t i = 0; i < script.size();) {
    if (!inName(script[i])) {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < script.size() && inName(script[end])) ++end;
    // Names are compared whole: `my_var` does not match `_`, while `_.map(x)` does. Strings and
    // comments are scanned too.
    const std::string_view name = script.substr(i, end - i);
    if (name == "require") return Libraries::kLoaded;
    for (const Library& lib : kLibraries) {
      if (name == lib.global) return Libraries::kLoaded;
    }
    i = end;
  }
  return Libraries::kLazy;
}

Result<std::unique_ptr<Environment>> EnvironmentPool::Take(std::string_view script) {
  const Libraries kind = KindFor(script);
  {
    util::sync::MutexLock lock(mu_);
    auto& waiting = waiting_[static_cast<int>(kind)];
    if (!waiting.empty()) {
      std::unique_ptr<Environment> env = std::move(waiting.back());
      waiting.pop_back();
      return env;
    }
  }
  return Build(kind);
}

void EnvironmentPool::Give(std::unique_ptr<Environment> env) {
  if (env == nullptr || !env->Reusable()) return;
  const auto kind = static_cast<int>(env->libraries());
  {
    util::sync::MutexLock lock(mu_);
    // Checked first to spare a Reset whose result would be dropped.
    if (stopped_ || waiting_[kind].size() >= capacity_) return;
  }
  env->Reset();
  util::sync::MutexLock lock(mu_);
  // The lock was free during Reset, so the answer may have changed: with capacity 8 and 7 waiting,
  // two threads can both pass the first check, and the second to get here finds 8.
  if (stopped_ || waiting_[kind].size() >= capacity_) return;  // env goes, after the lock
  waiting_[kind].push_back(std::move(env));
}

void EnvironmentPool::Stop() {
  // Declared before the lock, so destroyed after it is released: the environments are torn down
  // without holding mu_.
  std::vector<std::unique_ptr<Environment>> dropped[3];
  util::sync::MutexLock lock(mu_);
  stopped_ = true;
  for (int i = 0; i < 3; ++i) dropped[i].swap(waiting_[i]);
}

namespace {

struct Installed {
  util::sync::Mutex mu;
  std::shared_ptr<EnvironmentPool> pool ABSL_GUARDED_BY(mu);
};

// Made on first use, so destroyed at exit (with a default pool's environments) before the chunk
// cache their arenas give their chunks back to (see heap.cc).
Installed& Slot() {
  static Installed slot;
  return slot;
}

}  // namespace

std::shared_ptr<EnvironmentPool> CurrentPool() {
  Installed& slot = Slot();
  util::sync::MutexLock lock(slot.mu);
  if (slot.pool == nullptr) slot.pool = std::make_shared<EnvironmentPool>();
  return slot.pool;
}

void InstallPool(std::shared_ptr<EnvironmentPool> pool) {
  Installed& slot = Slot();
  {
    util::sync::MutexLock lock(slot.mu);
    slot.pool.swap(pool);
  }
  // pool now holds the one replaced: released outside the lock, as dropping its environments
  // takes a while.
}

}  // namespace ostrel::flow::script
