#include "service/init/mqtt/network_loop.h"

#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>

namespace ostrel::init::mqtt {
namespace {

// epoll's data of the wake-up descriptor; tokens start at 1.
constexpr NetworkLoop::Token kWakeToken = 0;
// The longest wait in one go: epoll takes an int of milliseconds.
constexpr int64_t kLongestWaitMs = int64_t{60} * 60 * 1000;
constexpr int kEventsPerWait = 256;

}  // namespace

NetworkLoop::NetworkLoop(const std::string& name) {
  epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (epoll_fd_ < 0) throw std::system_error(errno, std::system_category(), "epoll_create1");
  wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_fd_ < 0) {
    const int err = errno;
    ::close(epoll_fd_);
    throw std::system_error(err, std::system_category(), "eventfd");
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kWakeToken;
  ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &ev);
  try {
    thread_ = std::thread([this] { Run(); });
  } catch (...) {
    ::close(wake_fd_);
    ::close(epoll_fd_);
    throw;
  }
  pthread_setname_np(thread_.native_handle(), name.substr(0, 15).c_str());
}

NetworkLoop::~NetworkLoop() {
  Stop();
  ::close(wake_fd_);
  ::close(epoll_fd_);
}

void NetworkLoop::Stop() {
  {
    util::sync::MutexLock lock(mu_);
    stop_ = true;
  }
  Wake();
  if (thread_.joinable()) thread_.join();
}

void NetworkLoop::Post(std::function<void()> task) {
  bool first = false;
  {
    util::sync::MutexLock lock(mu_);
    first = posted_.empty();
    posted_.push_back(std::move(task));
  }
  // One wake-up covers every task posted before the loop takes them.
  if (first) Wake();
}

void NetworkLoop::Wake() {
  const uint64_t one = 1;
  // Fails only when the counter is about to overflow, and then a wake-up is pending anyway.
  [[maybe_unused]] const ssize_t n = ::write(wake_fd_, &one, sizeof one);
}

NetworkLoop::Token NetworkLoop::Add(std::weak_ptr<LoopClient> client) {
  const Token token = next_token_++;
  entries_[token].client = std::move(client);
  load_.fetch_add(1, std::memory_order_relaxed);
  return token;
}

bool NetworkLoop::Watch(Token token, int fd, bool write) {
  auto it = entries_.find(token);
  if (it == entries_.end()) return false;
  Entry& e = it->second;
  const uint32_t events = EPOLLIN | (write ? EPOLLOUT : 0u);
  if (e.fd == fd && e.events == events) return true;
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = token;
  const int op = e.fd == fd ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
  if (::epoll_ctl(epoll_fd_, op, fd, &ev) != 0) return false;
  e.fd = fd;
  e.events = events;
  return true;
}

void NetworkLoop::Schedule(Token token, TimePoint at) {
  auto it = entries_.find(token);
  if (it == entries_.end() || it->second.due == at) return;
  it->second.due = at;
  // The time asked for before stays in the heap and is skipped when it comes.
  timers_.emplace(at, token);
}

void NetworkLoop::Unwatch(int fd) {
  if (fd >= 0) ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
}

void NetworkLoop::Forget(Token token) {
  Post([this, token] {
    if (entries_.erase(token) > 0) load_.fetch_sub(1, std::memory_order_relaxed);
  });
}

std::shared_ptr<LoopClient> NetworkLoop::Client(Token token) {
  auto it = entries_.find(token);
  return it == entries_.end() ? nullptr : it->second.client.lock();
}

int NetworkLoop::WaitMillis() const {
  if (timers_.empty()) return -1;
  const auto left = timers_.top().first - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) return 0;
  // Rounded up: woken early, the timer would not be due yet and the loop would spin.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<int64_t>(ms, kLongestWaitMs));
}

bool NetworkLoop::RunPosted() {
  std::vector<std::function<void()>> tasks;
  {
    util::sync::MutexLock lock(mu_);
    if (stop_) return false;
    tasks.swap(posted_);
  }
  for (auto& task : tasks) task();
  return true;
}

void NetworkLoop::FireTimers() {
  const auto now = std::chrono::steady_clock::now();
  while (!timers_.empty() && timers_.top().first <= now) {
    const auto [at, token] = timers_.top();
    timers_.pop();
    auto it = entries_.find(token);
    if (it == entries_.end() || it->second.due != at) continue;  // forgotten, or asked anew
    it->second.due = {};
    if (auto client = it->second.client.lock()) client->OnTimer();
  }
}

void NetworkLoop::Run() {
  std::array<epoll_event, kEventsPerWait> events{};
  for (;;) {
    const int n = ::epoll_wait(epoll_fd_, events.data(), kEventsPerWait, WaitMillis());
    for (int i = 0; i < n; ++i) {
      const Token token = events[i].data.u64;
      if (token == kWakeToken) {
        uint64_t count = 0;
        [[maybe_unused]] const ssize_t r = ::read(wake_fd_, &count, sizeof count);
        continue;
      }
      // A client that is gone, or was forgotten, since the wait began is skipped.
      if (auto client = Client(token)) client->OnReady(events[i].events);
    }
    if (!RunPosted()) return;
    FireTimers();
  }
}

NetworkPool& NetworkPool::Default() {
  static NetworkPool pool(std::max<size_t>(1, std::thread::hardware_concurrency()));
  return pool;
}

NetworkPool::NetworkPool(size_t loops) {
  loops = std::clamp<size_t>(loops, 1, kMaxLoops);
  for (size_t i = 0; i < loops; ++i)
    loops_.push_back(std::make_shared<NetworkLoop>("mqtt network"));
}

NetworkPool::~NetworkPool() {
  for (auto& loop : loops_) loop->Stop();
  std::vector<std::thread> resolvers;
  {
    util::sync::MutexLock lock(mu_);
    stop_ = true;
    resolve_queue_.clear();
    resolvers.swap(resolvers_);
  }
  resolve_cv_.NotifyAll();
  for (auto& t : resolvers) t.join();
}

std::shared_ptr<NetworkLoop> NetworkPool::Pick() const {
  return *std::min_element(loops_.begin(), loops_.end(),
                           [](const auto& a, const auto& b) { return a->Load() < b->Load(); });
}

void NetworkPool::Resolve(std::function<void()> task) {
  {
    util::sync::MutexLock lock(mu_);
    if (stop_) return;
    resolve_queue_.push_back(std::move(task));
    if (idle_resolvers_ < resolve_queue_.size() && resolvers_.size() < kResolvers) {
      try {
        resolvers_.emplace_back([this] { ResolveLoop(); });
        pthread_setname_np(resolvers_.back().native_handle(), "mqtt resolver");
        ++idle_resolvers_;  // counted as waiting until it takes a task
      } catch (const std::system_error&) {
        // No thread now: the task waits for a resolver that has one, within its caller's wait.
      }
    }
  }
  resolve_cv_.NotifyOne();
}

void NetworkPool::ResolveLoop() {
  util::sync::MutexLock lock(mu_);
  for (;;) {
    resolve_cv_.Wait(mu_, [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
      return stop_ || !resolve_queue_.empty();
    });
    if (stop_) return;
    auto task = std::move(resolve_queue_.front());
    resolve_queue_.pop_front();
    --idle_resolvers_;
    lock.Unlock();
    task();
    task = nullptr;  // what the task held goes before the next wait
    lock.Lock();
    ++idle_resolvers_;
  }
}

}  // namespace ostrel::init::mqtt
