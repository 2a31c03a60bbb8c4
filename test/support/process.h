// Test fixtures for real peers: child processes owned by a handle, free loopback ports and
// bounded waits. A ChildProcess is stopped (SIGTERM, then SIGKILL after a grace period) by its
// destructor, so every process a test starts ends with the test. Not thread-safe: one owner.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::testing {

class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ~ChildProcess();

  // Starts argv[0] (looked up in PATH) with the given arguments. Standard output and standard
  // error go to the files given (empty: /dev/null). extra_env entries are "NAME=value".
  // Returns false (and logs why) when the process cannot be started.
  bool Start(const std::vector<std::string>& argv, const std::string& stdout_path = "",
             const std::string& stderr_path = "", const std::vector<std::string>& extra_env = {},
             const std::string& working_dir = "");

  // Sends a signal to the process.
  void Signal(int sig) const;
  // Waits for the process to exit, at most timeout; returns its wait status or -1 on time-out.
  int Wait(std::chrono::milliseconds timeout);
  // SIGTERM, wait up to grace, then SIGKILL. Returns the wait status.
  int Stop(std::chrono::milliseconds grace = std::chrono::seconds(5));
  bool Running();
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int status_ = -1;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
int FreePort();
// Polls until a TCP connect to 127.0.0.1:port succeeds, at most timeout.
bool WaitForPort(int port, std::chrono::milliseconds timeout);
// Polls condition every few milliseconds until it holds, at most timeout.
bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout);
// A fresh directory under the system's temporary directory; removed by RemoveTree.
std::string MakeTempDir(const std::string& prefix);
void RemoveTree(const std::string& path);
// Whole content of a file ("" when it cannot be read).
std::string ReadFile(const std::string& path);
// The number on the first line of a /proc file that starts with label ("VmRSS:", "Threads:"); -1
// when no line does.
long ProcField(const std::string& path, std::string_view label);
void WriteFile(const std::string& path, const std::string& content);

}  // namespace ostrel::testing
