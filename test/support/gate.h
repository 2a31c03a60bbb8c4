// A gate that threads wait on until the test opens it.
#pragma once

#include <condition_variable>
#include <mutex>

namespace ostrel::testing {

class Gate {
 public:
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return open_; });
  }
  void Open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Opens the gate when it leaves its scope, so a failed check never leaves threads blocked on it and
// whoever joins them waiting. Declare it after what joins those threads.
struct OpenOnExit {
  Gate& gate;
  ~OpenOnExit() { gate.Open(); }
};

}  // namespace ostrel::testing
