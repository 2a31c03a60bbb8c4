#include "service/init/monitor/monitor.h"

#include <linux/tcp.h>
#include <microhttpd.h>
#include <netdb.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <map>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "service/errors/errors.h"

namespace ostrel::init::monitor {
namespace {

constexpr const char* kExpositionType = "text/plain; version=0.0.4; charset=utf-8";
constexpr const char* kTextType = "text/plain; charset=utf-8";
// Connections served at once, and at most this share of the process's open files: the rest are
// the brokers'. A connection that takes one of the last kSparePlaces places closes the longest
// idle one, so that a burst of new connections is taken up in batches (libmicrohttpd accepts up
// to ten a round) rather than one at a time behind each close.
constexpr unsigned kMaxConnections = 512;
constexpr rlim_t kShareOfOpenFiles = 8;
constexpr unsigned kSparePlaces = 16;
// The memory of one connection, which also bounds the head of a request: a longer one is refused.
constexpr size_t kConnectionMemory = size_t{16} << 10;
// A connection silent this long while an answer is being written to it is closed.
constexpr unsigned kIdleSeconds = 10;
// The server's loop looks at the request deadlines at least this often.
constexpr int kTickMs = 1000;

using Clock = std::chrono::steady_clock;

struct HostPort {
  std::string host;
  int port = 0;
};

// host:port or [v6-host]:port; an empty host listens on every interface.
Result<HostPort> ParseAddress(const std::string& address) {
  const auto bad = [&] {
    return errors::Errorf("invalid monitor address \"{}\": want host:port", address);
  };
  const size_t colon = address.rfind(':');
  if (colon == std::string::npos || colon + 1 == address.size()) return bad();
  HostPort out;
  out.host = address.substr(0, colon);
  if (!out.host.empty() && out.host.front() == '[') {
    if (out.host.size() < 3 || out.host.back() != ']') return bad();
    out.host = out.host.substr(1, out.host.size() - 2);
  } else if (out.host.find(':') != std::string::npos) {
    return bad();
  }
  if (out.host.empty()) out.host = "0.0.0.0";
  const char* first = address.data() + colon + 1;
  const char* last = address.data() + address.size();
  const auto [end, ec] = std::from_chars(first, last, out.port);
  if (ec != std::errc() || end != last || out.port < 0 || out.port > 65535) return bad();
  return out;
}

MHD_Result Send(MHD_Connection* connection, unsigned status, const std::string& body,
                const char* type) {
  MHD_Response* response = MHD_create_response_from_buffer(
      body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
  if (response == nullptr) return MHD_NO;
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, type);
  const MHD_Result queued = MHD_queue_response(connection, status, response);
  MHD_destroy_response(response);
  return queued;
}

// kMaxConnections, or fewer when the process may not open eight times as many files.
unsigned ConnectionCap() {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY) {
    return kMaxConnections;
  }
  return static_cast<unsigned>(std::clamp<rlim_t>(files.rlim_cur / kShareOfOpenFiles,
                                                  rlim_t{2} * kSparePlaces, kMaxConnections));
}

// The bytes the connection's peer has sent so far, as the kernel counts them.
uint64_t BytesReceived(int fd) {
  tcp_info info{};
  socklen_t size = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return 0;
  return info.tcpi_bytes_received;
}

MHD_Result SendVerdict(MHD_Connection* connection, const metrics::Health::Verdict& verdict) {
  return Send(connection, verdict.ok ? 200 : 503, verdict.reason + "\n", kTextType);
}

}  // namespace

// The server runs libmicrohttpd's epoll loop on a thread of its own, so every connection is served
// side by side: an idle or slow one holds nothing but its slot. libmicrohttpd only closes
// connections that stay silent; one that sends a request a byte at a time is closed here when
// its request is not whole by its deadline. Were all places taken, a new connection would wait in
// the listen queue until one of them ended, and a probe would wait on whoever holds idle sockets:
// so each connection that takes one of the last places closes the longest idle one.
struct Monitor::Impl {
  Options options;
  unsigned cap = kMaxConnections;
  MHD_Daemon* daemon = nullptr;
  int wake_fd = -1;
  std::atomic<bool> stop{false};
  std::thread thread;
  // Connections waiting for a request: their socket, since when they wait, the bytes their peer
  // had sent by then (more means a request is on its way) and the time by which it must be whole.
  // Touched only by libmicrohttpd's callbacks and the loop, all on the server's thread (and by
  // MHD_stop_daemon once that thread is joined); so is the count of open connections.
  struct Waiting {
    int fd = -1;
    Clock::time_point since;
    uint64_t received = 0;
    Clock::time_point deadline;
  };
  std::map<MHD_Connection*, Waiting> waiting;
  unsigned open = 0;
  // A connection ended in the last round. libmicrohttpd takes its listening socket out of its
  // epoll set while all places are taken and puts it back only at the start of a round, so the
  // next round must come at once, not when the next connection stirs.
  bool place_freed = false;

  ~Impl() {
    if (daemon != nullptr) MHD_stop_daemon(daemon);
    if (wake_fd >= 0) ::close(wake_fd);
  }

  // A new connection has received no request yet, whatever its peer sent before it was taken up;
  // after an answer, what the peer sent up to then belongs to the requests answered.
  enum class From { kStart, kAnswer };
  void Wait(MHD_Connection* connection, From from) {
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    if (info == nullptr) return;
    const int fd = info->connect_fd;
    const Clock::time_point now = Clock::now();
    waiting[connection] = {fd, now, from == From::kStart ? 0 : BytesReceived(fd),
                           now + options.requestTime};
  }

  // Closes the connection that has waited longest without a byte of a request, if one has:
  // libmicrohttpd sees it end in its next round and frees its place. One that is sending a
  // request, however slowly, keeps its place until its deadline.
  void MakeRoom(MHD_Connection* arrived) {
    std::vector<std::pair<Clock::time_point, MHD_Connection*>> by_age;
    by_age.reserve(waiting.size());
    for (const auto& [connection, w] : waiting) {
      if (connection != arrived) by_age.emplace_back(w.since, connection);
    }
    std::sort(by_age.begin(), by_age.end());
    for (const auto& [since, connection] : by_age) {
      const Waiting& w = waiting.at(connection);
      if (BytesReceived(w.fd) != w.received) continue;
      ::shutdown(w.fd, SHUT_RDWR);
      waiting.erase(connection);
      return;
    }
  }

  static void OnConnection(void* self, MHD_Connection* connection, void**,
                           MHD_ConnectionNotificationCode code) {
    auto* impl = static_cast<Impl*>(self);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
      ++impl->open;
      impl->Wait(connection, From::kStart);
      if (impl->open + kSparePlaces > impl->cap) impl->MakeRoom(connection);
    } else {
      --impl->open;
      impl->place_freed = true;
      impl->waiting.erase(connection);
    }
  }

  // An answer went out whole: the next request on the connection has its own time.
  static void OnCompleted(void* self, MHD_Connection* connection, void**,
                          MHD_RequestTerminationCode code) {
    if (code == MHD_REQUEST_TERMINATED_COMPLETED_OK) {
      static_cast<Impl*>(self)->Wait(connection, From::kAnswer);
    }
  }

  // Called once the request's head is in, then for each part of a body, then once more with the
  // request whole: only then is it answered, so the connection can be kept alive for the next.
  // A body is read and dropped.
  static MHD_Result OnRequest(void* self, MHD_Connection* connection, const char* url,
                              const char* method, const char*, const char*, size_t* body_size,
                              void** request) {
    auto* impl = static_cast<Impl*>(self);
    if (*request == nullptr) {
      *request = impl;  // the head is in
      return MHD_YES;
    }
    if (*body_size != 0) {
      *body_size = 0;
      return MHD_YES;
    }
    impl->waiting.erase(connection);
    const bool get = std::strcmp(method, MHD_HTTP_METHOD_GET) == 0 ||
                     std::strcmp(method, MHD_HTTP_METHOD_HEAD) == 0;
    const std::string_view path(url);
    if (get && path == "/metrics") {
      return Send(connection, 200, impl->options.scrape(), kExpositionType);
    }
    if (get && path == "/health/live") return SendVerdict(connection, impl->options.health->Live());
    if (get && path == "/health/ready") {
      return SendVerdict(connection, impl->options.health->Ready());
    }
    return Send(connection, 404, "not found\n", kTextType);
  }

  // Shuts the sockets of the connections whose request is late; libmicrohttpd then sees them end
  // and closes them in its next round. Each socket is still theirs: libmicrohttpd closes a socket
  // only after telling its connection's close, on this thread.
  Clock::time_point DropLate() {
    const Clock::time_point now = Clock::now();
    Clock::time_point next = now + std::chrono::milliseconds(kTickMs);
    for (auto it = waiting.begin(); it != waiting.end();) {
      if (it->second.deadline <= now) {
        ::shutdown(it->second.fd, SHUT_RDWR);
        it = waiting.erase(it);
      } else {
        next = std::min(next, it->second.deadline);
        ++it;
      }
    }
    return next;
  }

  void Run() {
    const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon, MHD_DAEMON_INFO_EPOLL_FD);
    const int epoll_fd = info != nullptr ? info->epoll_fd : -1;
    Clock::time_point next = Clock::now();
    while (!stop) {
      auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now());
      MHD_UNSIGNED_LONG_LONG due = 0;
      if (MHD_get_timeout(daemon, &due) == MHD_YES) {
        wait = std::min(wait,
                        std::chrono::milliseconds(std::min<MHD_UNSIGNED_LONG_LONG>(due, kTickMs)));
      }
      if (place_freed) wait = std::chrono::milliseconds(0);
      place_freed = false;
      pollfd fds[2] = {{epoll_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
      ::poll(fds, 2, static_cast<int>(std::max<int64_t>(wait.count(), 0)));
      if (stop) return;
      MHD_run(daemon);
      next = DropLate();
    }
  }
};

Result<std::unique_ptr<Monitor>> Monitor::Start(Options options) {
  auto address = ParseAddress(options.address);
  if (!address.ok()) return address.error();
  const auto cannot = [shown = options.address](std::string_view why) {
    return errors::Errorf("monitor listen on {}: {}", shown, why);
  };

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(address->host.c_str(), std::to_string(address->port).c_str(), &hints,
                             &found);
      rc != 0) {
    return cannot(gai_strerror(rc));
  }
  const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> resolved(found, &::freeaddrinfo);

  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  impl->cap = ConnectionCap();
  impl->wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (impl->wake_fd < 0) return cannot(std::strerror(errno));
  // libmicrohttpd sets SO_REUSEADDR and not SO_REUSEPORT: a second process cannot bind the same
  // port and take part of the scrapes, so a busy port fails the start.
  unsigned flags = MHD_USE_EPOLL;
  if (resolved->ai_family == AF_INET6) flags |= MHD_USE_IPv6;
  Impl* self = impl.get();
  impl->daemon = MHD_start_daemon(flags, 0, nullptr, nullptr, &Impl::OnRequest, self,  //
                                  MHD_OPTION_SOCK_ADDR, resolved->ai_addr,             //
                                  MHD_OPTION_CONNECTION_LIMIT, impl->cap,              //
                                  MHD_OPTION_CONNECTION_MEMORY_LIMIT, kConnectionMemory,
                                  MHD_OPTION_CONNECTION_TIMEOUT, kIdleSeconds,  //
                                  MHD_OPTION_NOTIFY_CONNECTION, &Impl::OnConnection, self,
                                  MHD_OPTION_NOTIFY_COMPLETED, &Impl::OnCompleted, self,  //
                                  MHD_OPTION_END);
  if (impl->daemon == nullptr) return cannot("cannot bind");
  const MHD_DaemonInfo* bound = MHD_get_daemon_info(impl->daemon, MHD_DAEMON_INFO_BIND_PORT);
  const int port = bound != nullptr ? bound->port : address->port;

  try {
    impl->thread = std::thread([self] { self->Run(); });
  } catch (const std::system_error& e) {
    return cannot(e.what());
  }
  pthread_setname_np(impl->thread.native_handle(), "monitor");
  return std::unique_ptr<Monitor>(new Monitor(std::move(impl), port));
}

Monitor::Monitor(std::unique_ptr<Impl> impl, int port) : impl_(std::move(impl)), port_(port) {}

Monitor::~Monitor() { Stop(); }

void Monitor::Stop() {
  if (!impl_->thread.joinable()) return;
  impl_->stop = true;
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(impl_->wake_fd, &one, sizeof one);
  impl_->thread.join();
  // Closes the listener and every connection.
  MHD_stop_daemon(impl_->daemon);
  impl_->daemon = nullptr;
}

}  // namespace ostrel::init::monitor
