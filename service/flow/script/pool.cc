// The pool of prepared environments (see pool.h).
#include "service/flow/script/pool.h"

#include <chrono>
#include <utility>

#include "service/flow/script/bytecode.h"

namespace ostrel::flow::script {

EnvironmentPool::EnvironmentPool(size_t capacity) : capacity_(capacity) {}

EnvironmentPool::~EnvironmentPool() { Stop(); }

const std::shared_ptr<const LibraryCode>& EnvironmentPool::Code() {
  std::call_once(compiled_, [this] { code_ = LibraryCode::Compile(); });
  return code_;
}

Result<std::unique_ptr<Environment>> EnvironmentPool::Build(Libraries libraries) {
  return Environment::Create(libraries, Code());
}

Result<std::unique_ptr<Environment>> EnvironmentPool::Take() {
  // Compiled here, on the caller's thread, before the preparing thread needs the code.
  const std::shared_ptr<const LibraryCode>& code = Code();
  std::unique_ptr<Environment> env;
  {
    std::lock_guard lock(mu_);
    if (!stopped_ && !filler_.joinable()) filler_ = std::thread([this] { Fill(); });
    if (!ready_.empty()) {
      env = std::move(ready_.front());
      ready_.pop_front();
    }
  }
  if (env == nullptr) return Environment::Create(Libraries::kLazy, code);
  changed_.notify_all();
  return env;
}

void EnvironmentPool::Stop() {
  std::thread filler;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    filler = std::move(filler_);
  }
  changed_.notify_all();
  if (filler.joinable()) filler.join();
  std::deque<std::unique_ptr<Environment>> dropped;
  std::lock_guard lock(mu_);
  dropped.swap(ready_);
}

void EnvironmentPool::Fill() {
  std::unique_lock lock(mu_);
  while (!stopped_) {
    if (ready_.size() >= capacity_) {
      changed_.wait(lock, [&] { return stopped_ || ready_.size() < capacity_; });
      continue;
    }
    lock.unlock();
    auto env = Environment::Create(Libraries::kLoaded, Code());
    lock.lock();
    if (env.ok()) {
      ready_.push_back(std::move(*env));
    } else {
      // The limits are too tight for a loaded environment; callers build lazy ones meanwhile.
      changed_.wait_for(lock, std::chrono::milliseconds(200), [&] { return stopped_; });
    }
  }
}

namespace {

struct Installed {
  std::mutex mu;
  std::shared_ptr<EnvironmentPool> pool;
};

// Made on first use, so destroyed at exit (stopping a default pool) before the chunk cache that
// the pool's thread allocates from (see heap.cc).
Installed& Slot() {
  static Installed slot;
  return slot;
}

}  // namespace

std::shared_ptr<EnvironmentPool> CurrentPool() {
  Installed& slot = Slot();
  std::lock_guard lock(slot.mu);
  if (slot.pool == nullptr) slot.pool = std::make_shared<EnvironmentPool>();
  return slot.pool;
}

void InstallPool(std::shared_ptr<EnvironmentPool> pool) {
  Installed& slot = Slot();
  {
    std::lock_guard lock(slot.mu);
    slot.pool.swap(pool);
  }
  // pool now holds the one replaced: released outside the lock, as its stop may wait for its
  // thread.
}

Result<std::unique_ptr<Environment>> TakeEnvironment() { return CurrentPool()->Take(); }

}  // namespace ostrel::flow::script
