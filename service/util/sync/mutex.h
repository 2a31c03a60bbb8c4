// A mutex, its scoped lock and a condition variable whose locking clang's thread-safety analysis
// checks (-Wthread-safety): state names its lock with ABSL_GUARDED_BY, functions state theirs with
// ABSL_EXCLUSIVE_LOCKS_REQUIRED / ABSL_LOCKS_EXCLUDED. Underneath they are std::mutex and
// std::condition_variable, so they cost exactly what those cost.
//
// Thread-safety: as std::mutex and std::condition_variable.
#pragma once

#include <absl/base/thread_annotations.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace ostrel::util::sync {

class ABSL_LOCKABLE Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ABSL_EXCLUSIVE_LOCK_FUNCTION() { mu_.lock(); }
  void Unlock() ABSL_UNLOCK_FUNCTION() { mu_.unlock(); }

  // Tells the analysis that the calling thread holds this mutex where it cannot see it (a
  // callback that is only ever called under the lock).
  void AssertHeld() const ABSL_ASSERT_EXCLUSIVE_LOCK() {}

 private:
  friend class CondVar;
  std::mutex mu_;
};

// Holds a Mutex for its scope; Unlock and Lock let a scope step out of the lock for a while.
class ABSL_SCOPED_LOCKABLE MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ABSL_EXCLUSIVE_LOCK_FUNCTION(mu) : mu_(mu) { mu_.Lock(); }
  ~MutexLock() ABSL_UNLOCK_FUNCTION() {
    if (held_) mu_.Unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void Unlock() ABSL_UNLOCK_FUNCTION() {
    mu_.Unlock();
    held_ = false;
  }
  void Lock() ABSL_EXCLUSIVE_LOCK_FUNCTION() {
    mu_.Lock();
    held_ = true;
  }

 private:
  Mutex& mu_;
  bool held_ = true;
};

// A condition variable over a Mutex that the caller holds. The predicates run under that mutex;
// a lambda that reads guarded state says so with ABSL_EXCLUSIVE_LOCKS_REQUIRED.
class CondVar {
 public:
  void NotifyOne() { cv_.notify_one(); }
  void NotifyAll() { cv_.notify_all(); }

  template <class Pred>
  void Wait(Mutex& mu, Pred pred) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    std::unique_lock lock(mu.mu_, std::adopt_lock);
    cv_.wait(lock, std::move(pred));
    lock.release();
  }
  // False when the time ran out first (and pred still does not hold).
  template <class Rep, class Period, class Pred>
  bool WaitFor(Mutex& mu, std::chrono::duration<Rep, Period> d, Pred pred)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    std::unique_lock lock(mu.mu_, std::adopt_lock);
    const bool held = cv_.wait_for(lock, d, std::move(pred));
    lock.release();
    return held;
  }
  template <class Clock, class Duration, class Pred>
  bool WaitUntil(Mutex& mu, std::chrono::time_point<Clock, Duration> t, Pred pred)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    std::unique_lock lock(mu.mu_, std::adopt_lock);
    const bool held = cv_.wait_until(lock, t, std::move(pred));
    lock.release();
    return held;
  }
  // Without a predicate: returns std::cv_status::timeout when the time ran out.
  template <class Rep, class Period>
  std::cv_status WaitFor(Mutex& mu, std::chrono::duration<Rep, Period> d)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    std::unique_lock lock(mu.mu_, std::adopt_lock);
    const std::cv_status status = cv_.wait_for(lock, d);
    lock.release();
    return status;
  }
  template <class Clock, class Duration>
  std::cv_status WaitUntil(Mutex& mu, std::chrono::time_point<Clock, Duration> t)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    std::unique_lock lock(mu.mu_, std::adopt_lock);
    const std::cv_status status = cv_.wait_until(lock, t);
    lock.release();
    return status;
  }

 private:
  std::condition_variable cv_;
};

}  // namespace ostrel::util::sync
