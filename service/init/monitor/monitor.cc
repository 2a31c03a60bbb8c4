#include "service/init/monitor/monitor.h"

#include <httplib.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <thread>

#include "service/errors/errors.h"

namespace ostrel::init::monitor {
namespace {

constexpr const char* kExpositionType = "text/plain; version=0.0.4; charset=utf-8";
constexpr const char* kTextType = "text/plain; charset=utf-8";
constexpr std::chrono::milliseconds kStartPoll{1};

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

void Answer(httplib::Response& res, const metrics::Health::Verdict& verdict) {
  res.status = verdict.ok ? 200 : 503;
  res.set_content(verdict.reason + "\n", kTextType);
}

}  // namespace

struct Monitor::Impl {
  httplib::Server server;
  std::thread thread;
  std::atomic<bool> done{false};  // the listen loop has ended
};

Result<std::unique_ptr<Monitor>> Monitor::Start(Options options) {
  auto address = ParseAddress(options.address);
  if (!address.ok()) return address.error();

  auto impl = std::make_unique<Impl>();
  httplib::Server& server = impl->server;
  // Two workers: a probe is answered while a scraper holds its keep-alive connection.
  server.new_task_queue = [] { return new httplib::ThreadPool(2); };
  server.set_keep_alive_timeout(2);
  // cpp-httplib's default adds SO_REUSEPORT, which lets a second process bind the same port and
  // take part of the scrapes; a busy port must fail the start instead.
  server.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  });
  server.Get("/metrics",
             [scrape = options.scrape](const httplib::Request&, httplib::Response& res) {
               res.set_content(scrape(), kExpositionType);
             });
  const metrics::Health* health = options.health;
  server.Get("/health/live", [health](const httplib::Request&, httplib::Response& res) {
    Answer(res, health->Live());
  });
  server.Get("/health/ready", [health](const httplib::Request&, httplib::Response& res) {
    Answer(res, health->Ready());
  });
  // Unrouted requests get cpp-httplib's 404 with an empty body; give it a text.
  server.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (res.status == 404) res.set_content("not found\n", kTextType);
  });

  int port = address->port;
  bool bound = false;
  try {
    if (port == 0) {
      port = server.bind_to_any_port(address->host);
      bound = port > 0;
    } else {
      bound = server.bind_to_port(address->host, port);
    }
  } catch (const std::exception& e) {
    return errors::Errorf("monitor listen on {}: {}", options.address, e.what());
  }
  if (!bound) return errors::Errorf("monitor listen on {}: cannot bind", options.address);
  Impl* started = impl.get();
  impl->thread = std::thread([started] {
    started->server.listen_after_bind();
    started->done = true;
  });
  // cpp-httplib's stop() does nothing until the listen loop runs: wait for it, so a Stop that
  // follows at once is not lost.
  while (!server.is_running() && !impl->done) std::this_thread::sleep_for(kStartPoll);
  return std::unique_ptr<Monitor>(new Monitor(std::move(impl), port));
}

Monitor::Monitor(std::unique_ptr<Impl> impl, int port) : impl_(std::move(impl)), port_(port) {}

Monitor::~Monitor() { Stop(); }

void Monitor::Stop() {
  if (!impl_->thread.joinable()) return;
  impl_->server.stop();
  impl_->thread.join();
}

}  // namespace ostrel::init::monitor
