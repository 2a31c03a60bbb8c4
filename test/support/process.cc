/*
 * Runs and reaps child processes, with helpers for ports, polling, temporary directories and small
 * files. A ChildProcess holds at most one pid: Start forks and executes the program, and Wait is
 * the one place that reaps, setting pid_ to -1 and keeping the raw wait status in status_. Stop
 * and Running go through Wait. Once pid_ is -1 no signal is sent, which matters because the system
 * may give a reaped pid to another process.
 */
#include "test/support/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace ostrel::testing {

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(other.pid_), status_(other.status_) {
  // Only one object may hold the pid, or both destructors would try to stop the same child.
  other.pid_ = -1;
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // Overwriting the pid of a child still held would leave it running with nobody to reap it.
    if (pid_ > 0) Stop();
    pid_ = other.pid_;
    status_ = other.status_;
    other.pid_ = -1;
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0) Stop();
}

bool ChildProcess::Start(const std::vector<std::string>& argv, const std::string& stdout_path,
                         const std::string& stderr_path, const std::vector<std::string>& extra_env,
                         const std::string& working_dir) {
  if (argv.empty()) return false;
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  for (const auto& e : extra_env) env.push_back(e);

  const pid_t pid = ::fork();
  if (pid < 0) {
    std::perror("fork");
    return false;
  }
  if (pid == 0) {
    // Child: its own process group, so a stop reaches nothing else; fresh signal mask.
    ::setpgid(0, 0);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    auto redirect = [](const std::string& path, int fd) {
      const int out =
          ::open(path.empty() ? "/dev/null" : path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (out >= 0) {
        ::dup2(out, fd);
        ::close(out);
      }
    };
    redirect(stdout_path, STDOUT_FILENO);
    redirect(stderr_path, STDERR_FILENO);
    const int in = ::open("/dev/null", O_RDONLY);
    if (in >= 0) ::dup2(in, STDIN_FILENO);
    // _exit skips the exit handlers and stdio buffers copied from the parent. 126 stands for a
    // directory that could not be entered, 127 below for a program that could not be executed;
    // Start returns true in both cases, so the caller learns of them from the wait status.
    if (!working_dir.empty() && ::chdir(working_dir.c_str()) != 0) ::_exit(126);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    ::execvpe(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  pid_ = pid;
  status_ = -1;
  return true;
}

void ChildProcess::Signal(int sig) const {
  if (pid_ > 0) ::kill(pid_, sig);
}

int ChildProcess::Wait(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return status_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      pid_ = -1;
      status_ = status;
      return status;
    }
    // -1 means that no exit was seen in time. The clock is checked after waitpid, so a timeout of
    // 0 still polls once, which Running relies on.
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

int ChildProcess::Stop(std::chrono::milliseconds grace) {
  if (pid_ <= 0) return status_;
  ::kill(pid_, SIGTERM);
  int status = Wait(grace);
  // pid_ is still set only if nothing was reaped within the grace period, so SIGKILL goes to the
  // same child. The second Wait is needed to reap it, or it would stay a zombie.
  if (status == -1 && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    status = Wait(std::chrono::seconds(10));
  }
  return status;
}

bool ChildProcess::Running() {
  if (pid_ <= 0) return false;
  // An exited child is reaped here as a side effect; its status is kept, and a later Wait or Stop
  // returns it.
  return Wait(std::chrono::milliseconds(0)) == -1;
}

int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                     ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
  if (!bound) std::perror("FreePort: no loopback port");
  ::close(fd);
  // The port was free only while the socket held it: after the close another process may take it
  // before the caller binds. 0 means none was found.
  return bound ? ntohs(addr.sin_port) : 0;
}

bool WaitForPort(int port, std::chrono::milliseconds timeout) {
  return WaitUntil(
      [port] {
        // Each try needs a new socket, as one whose connect failed cannot portably be used again.
        // Success shows that something listens on the port, not which process does.
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(port));
        const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        ::close(fd);
        return ok;
      },
      timeout);
}

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Tested before the clock, so the condition runs at least once, even with a timeout of 0.
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string MakeTempDir(const std::string& prefix) {
  // mkdtemp needs the six X at the end and replaces them in place, so pattern holds the real path
  // afterwards.
  std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) return "";
  return pattern;
}

void RemoveTree(const std::string& path) {
  std::error_code ec;
  // The error_code overload does not throw on file system errors, which matters to callers such as
  // destructors; what cannot be removed stays behind silently.
  std::filesystem::remove_all(path, ec);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  // A file that cannot be opened inserts nothing, so the result is "" and looks the same as an
  // empty file.
  s << in.rdbuf();
  return s.str();
}

long ProcField(const std::string& path, std::string_view label) {
  std::istringstream text(ReadFile(path));
  for (std::string line; std::getline(text, line);) {
    // The first line that starts with the label decides. stol skips the blanks after it: label
    // "Threads:" on a line with a tab and 12 gives 12.
    if (line.starts_with(label)) return std::stol(line.substr(label.size()));
  }
  return -1;
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

}  // namespace ostrel::testing
