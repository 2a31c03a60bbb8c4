// NetworkLoop: one network thread that serves many sockets with epoll: it tells each watched
// socket's owner when the socket is ready, runs the tasks other threads post to it, and keeps one
// timer heap for all its owners, so an idle socket costs no wake-up until its owner's time comes.
// NetworkPool: the process's fixed set of loops (one per core, at most kMaxLoops) and a small
// bounded set of resolver threads for work that may block on a name server.
//
// An owner (a LoopClient) is known to its loop by a token and held only weakly: the loop never
// keeps an owner alive, and an owner that is gone is skipped. Everything a loop calls on an owner
// runs on the loop's thread, with the owner held for the call.
//
// Thread-safety: Post, Unwatch and Forget may be called from any thread; Add, Watch and Schedule
// only on the loop's own thread (from a posted task or an owner's callback). NetworkPool's members
// may be called from any thread.
#pragma once

#include <absl/base/thread_annotations.h>
#include <sys/epoll.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <queue>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "service/util/sync/mutex.h"

namespace ostrel::init::mqtt {

// What a loop calls, on its own thread.
class LoopClient {
 public:
  virtual ~LoopClient() = default;
  // The watched socket is ready: events are epoll's (EPOLLIN, EPOLLOUT, EPOLLERR, EPOLLHUP).
  virtual void OnReady(uint32_t events) = 0;
  // The time given to Schedule has come.
  virtual void OnTimer() = 0;
};

class NetworkLoop {
 public:
  using Token = uint64_t;
  using TimePoint = std::chrono::steady_clock::time_point;

  // Starts the thread, named name; throws std::system_error when the kernel refuses the epoll or
  // eventfd descriptor or the thread.
  explicit NetworkLoop(const std::string& name);
  // Stops the loop (if Stop has not) and closes its descriptors.
  ~NetworkLoop();
  NetworkLoop(const NetworkLoop&) = delete;
  NetworkLoop& operator=(const NetworkLoop&) = delete;

  // Stops and joins the thread; tasks not run by then are dropped, and later ones never run.
  void Stop() ABSL_LOCKS_EXCLUDED(mu_);

  // Runs task on the loop's thread, after the tasks posted before it.
  void Post(std::function<void()> task) ABSL_LOCKS_EXCLUDED(mu_);
  bool OnLoopThread() const { return std::this_thread::get_id() == thread_.get_id(); }

  // Loop thread: makes client known to the loop; the token names it from now on.
  Token Add(std::weak_ptr<LoopClient> client);
  // Loop thread: watches fd for reading, and for writing too when write is set; called again, it
  // changes what is watched. False when epoll refuses fd.
  bool Watch(Token token, int fd, bool write);
  // Loop thread: calls the client's OnTimer at (or soon after) at, instead of a time asked before.
  void Schedule(Token token, TimePoint at);

  // Any thread: stops watching fd (before it is closed, so that a descriptor of another process
  // that shares it cannot leave it watched).
  void Unwatch(int fd);
  // Any thread: forgets token (and its timer); its client is called no more once the loop has
  // taken this in.
  void Forget(Token token) ABSL_LOCKS_EXCLUDED(mu_);

  // How many clients the loop knows; read by the pool to spread new ones.
  size_t Load() const { return load_.load(std::memory_order_relaxed); }

 private:
  struct Entry {
    std::weak_ptr<LoopClient> client;
    int fd = -1;
    uint32_t events = 0;
    TimePoint due{};  // the time asked for; the epoch when none
  };
  using Timer = std::pair<TimePoint, Token>;

  void Run();
  void Wake();
  // Runs what was posted; false once the loop is to stop.
  bool RunPosted() ABSL_LOCKS_EXCLUDED(mu_);
  void FireTimers();
  int WaitMillis() const;
  std::shared_ptr<LoopClient> Client(Token token);

  int epoll_fd_ = -1;
  int wake_fd_ = -1;  // eventfd: tasks were posted
  std::thread thread_;
  std::atomic<size_t> load_{0};

  util::sync::Mutex mu_;
  std::vector<std::function<void()>> posted_ ABSL_GUARDED_BY(mu_);
  bool stop_ ABSL_GUARDED_BY(mu_) = false;

  // Only ever touched on the loop's thread.
  Token next_token_ = 1;
  std::unordered_map<Token, Entry> entries_;
  std::priority_queue<Timer, std::vector<Timer>, std::greater<>> timers_;
};

class NetworkPool {
 public:
  // The most loops a pool runs, whatever the number of cores.
  static constexpr size_t kMaxLoops = 8;
  // Resolver threads, started as they are needed.
  static constexpr size_t kResolvers = 4;

  // The process's pool, made on first use; its threads end with the process. Its loops stop when
  // it ends, even while connections still hold them.
  static NetworkPool& Default();

  explicit NetworkPool(size_t loops);
  ~NetworkPool();
  NetworkPool(const NetworkPool&) = delete;
  NetworkPool& operator=(const NetworkPool&) = delete;

  // The loop with the fewest clients.
  std::shared_ptr<NetworkLoop> Pick() const;
  // Runs task on a resolver thread, in order of arrival; for work that may block (a name lookup).
  // A task still queued at the pool's end is dropped.
  void Resolve(std::function<void()> task) ABSL_LOCKS_EXCLUDED(mu_);

 private:
  void ResolveLoop() ABSL_LOCKS_EXCLUDED(mu_);

  std::vector<std::shared_ptr<NetworkLoop>> loops_;

  util::sync::Mutex mu_;
  util::sync::CondVar resolve_cv_;
  std::deque<std::function<void()>> resolve_queue_ ABSL_GUARDED_BY(mu_);
  size_t idle_resolvers_ ABSL_GUARDED_BY(mu_) = 0;
  bool stop_ ABSL_GUARDED_BY(mu_) = false;
  std::vector<std::thread> resolvers_ ABSL_GUARDED_BY(mu_);
};

}  // namespace ostrel::init::mqtt
