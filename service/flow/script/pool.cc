// The pool of prepared environments: a thread builds fully loaded environments ahead of time so
// that a job does not wait for the build; each environment is handed out once.
//
// Thread-safety: TakeEnvironment may be called from any thread.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "service/flow/script/bytecode.h"
#include "service/flow/script/env.h"

namespace ostrel::flow::script {

namespace {

constexpr size_t kPoolCapacity = 4;

class EnvironmentPool {
 public:
  explicit EnvironmentPool(size_t capacity) : capacity_(capacity) {
    worker_ = std::thread([this] { Fill(); });
  }
  EnvironmentPool(const EnvironmentPool&) = delete;
  EnvironmentPool& operator=(const EnvironmentPool&) = delete;
  ~EnvironmentPool() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    changed_.notify_all();
    worker_.join();
  }

  std::unique_ptr<Environment> TryTake() {
    std::unique_ptr<Environment> env;
    {
      std::lock_guard lock(mu_);
      if (ready_.empty()) return nullptr;
      env = std::move(ready_.front());
      ready_.pop_front();
    }
    changed_.notify_all();
    return env;
  }

 private:
  void Fill() {
    std::unique_lock lock(mu_);
    while (!stop_) {
      if (ready_.size() >= capacity_) {
        changed_.wait(lock, [&] { return stop_ || ready_.size() < capacity_; });
        continue;
      }
      lock.unlock();
      auto env = Environment::Create(Libraries::kLoaded);
      lock.lock();
      if (env.ok()) {
        ready_.push_back(std::move(*env));
      } else {
        // The limits are too tight for a loaded environment; callers build lazy ones meanwhile.
        changed_.wait_for(lock, std::chrono::milliseconds(200), [&] { return stop_; });
      }
    }
  }

  const size_t capacity_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<std::unique_ptr<Environment>> ready_;
  bool stop_ = false;
  std::thread worker_;  // last: started once everything above exists
};

EnvironmentPool& Pool() {
  // The compiled code must outlive the pool's thread: made first, destroyed last.
  (void)CompiledCode();
  static EnvironmentPool pool(kPoolCapacity);
  return pool;
}

}  // namespace
Result<std::unique_ptr<Environment>> TakeEnvironment() {
  if (std::unique_ptr<Environment> env = Pool().TryTake()) return env;
  return Environment::Create(Libraries::kLazy);
}

}  // namespace ostrel::flow::script
