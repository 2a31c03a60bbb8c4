// The pool of script environments, and the compiled library code every environment it builds
// loads from. An environment is built once, on the thread that first needs it, and then serves
// evaluation after evaluation: after each, it is Reset to the heap it was when built (env.h), so
// an evaluation costs a copy of that heap instead of building one.
//
// Two kinds are kept: environments with both libraries loaded, for scripts whose text names
// `moment`, `_` or `require`, and environments whose library globals load on first use, for the
// others (which still get a library they reach some other way, at the cost of loading it).
//
// A pool starts no thread and builds nothing before it is used. The service makes one pool at
// start-up, installs it (InstallPool) and stops it in its stop sequence once the job worker has
// drained. Code that runs without the service (tests, benchmarks, fuzz targets) gets a default
// pool on first use.
//
// Thread-safety: every member and function may be called from any thread; an environment taken
// belongs to the taker until given back.
#pragma once

#include <absl/base/thread_annotations.h>

#include <cstddef>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "service/errors/result.h"
#include "service/flow/script/env.h"
#include "service/util/sync/mutex.h"

namespace ostrel::flow::script {

class EnvironmentPool {
 public:
  // Environments kept waiting, of each kind: as many as evaluations run at once, commonly (a
  // loaded one holds some 4.5 MB: its heap and the copy of it).
  static constexpr size_t kCapacity = 8;

  explicit EnvironmentPool(size_t capacity = kCapacity);
  EnvironmentPool(const EnvironmentPool&) = delete;
  EnvironmentPool& operator=(const EnvironmentPool&) = delete;
  ~EnvironmentPool();

  // An environment for script: a waiting one of the kind its text calls for, else one built now.
  Result<std::unique_ptr<Environment>> Take(std::string_view script) ABSL_LOCKS_EXCLUDED(mu_);
  // Takes an environment back after its evaluation: Reset, it waits for the next one, unless a
  // bound ended its evaluation (Environment::Reusable), the pool is stopped or enough wait.
  void Give(std::unique_ptr<Environment> env) ABSL_LOCKS_EXCLUDED(mu_);
  // A fresh environment built now on the calling thread, with the pool's library code.
  Result<std::unique_ptr<Environment>> Build(Libraries libraries);

  // Drops the waiting environments; from then on each environment serves one evaluation only.
  // Idempotent.
  void Stop() ABSL_LOCKS_EXCLUDED(mu_);

  // The kind of environment Take hands out for script.
  static Libraries KindFor(std::string_view script);

 private:
  // The library code, compiled by the first caller.
  const std::shared_ptr<const LibraryCode>& Code();

  const size_t capacity_;
  std::once_flag compiled_;
  std::shared_ptr<const LibraryCode> code_;
  util::sync::Mutex mu_;
  // Waiting environments by kind (Libraries as index), the last given back on top.
  std::vector<std::unique_ptr<Environment>> waiting_[3] ABSL_GUARDED_BY(mu_);
  bool stopped_ ABSL_GUARDED_BY(mu_) = false;
};

// The pool evaluations take their environments from: the one installed last, else a default pool
// made on first use.
std::shared_ptr<EnvironmentPool> CurrentPool();
// Makes pool the one evaluations use from now on. A pool replaced is released (and stopped when
// nothing else holds it).
void InstallPool(std::shared_ptr<EnvironmentPool> pool);

}  // namespace ostrel::flow::script
