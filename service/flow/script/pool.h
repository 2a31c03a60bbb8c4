// The pool of prepared environments, and the compiled library code every environment it hands out
// loads from. A thread of the pool builds fully loaded environments ahead of time so that a job
// does not wait for the build; each environment is handed out once.
//
// A pool starts nothing until it is used: its first environment compiles the libraries, its first
// Take starts the thread. The service makes one pool at start-up, installs it (InstallPool) and
// stops it in its stop sequence once the job worker has drained. Code that runs without the service
// (tests, benchmarks, fuzz targets) gets a default pool on first use, stopped at exit.
//
// Thread-safety: every member and function may be called from any thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "service/errors/result.h"
#include "service/flow/script/env.h"

namespace ostrel::flow::script {

class EnvironmentPool {
 public:
  static constexpr size_t kCapacity = 4;

  explicit EnvironmentPool(size_t capacity = kCapacity);
  EnvironmentPool(const EnvironmentPool&) = delete;
  EnvironmentPool& operator=(const EnvironmentPool&) = delete;
  // Stops the pool.
  ~EnvironmentPool();

  // A ready environment: a prepared one when one is waiting, else one built now with lazy
  // libraries. The first call starts the preparing thread, unless the pool is stopped.
  Result<std::unique_ptr<Environment>> Take();
  // A fresh environment built now on the calling thread, with the pool's library code.
  Result<std::unique_ptr<Environment>> Build(Libraries libraries);

  // Ends the preparing thread, joins it and drops the environments it prepared. The pool still
  // serves afterwards, building every environment on the caller's thread. Idempotent.
  void Stop();

 private:
  // The library code, compiled by the first caller.
  const std::shared_ptr<const LibraryCode>& Code();
  void Fill();

  const size_t capacity_;
  std::once_flag compiled_;
  std::shared_ptr<const LibraryCode> code_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<std::unique_ptr<Environment>> ready_;
  bool stopped_ = false;
  std::thread filler_;
};

// The pool evaluations take their environments from: the one installed last, else a default pool
// made on first use.
std::shared_ptr<EnvironmentPool> CurrentPool();
// Makes pool the one evaluations use from now on. A pool replaced is released (and stopped when
// nothing else holds it).
void InstallPool(std::shared_ptr<EnvironmentPool> pool);

// CurrentPool()->Take().
Result<std::unique_ptr<Environment>> TakeEnvironment();

}  // namespace ostrel::flow::script
