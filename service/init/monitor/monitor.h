// The monitoring endpoint: an HTTP server on its own thread that answers GET /metrics (Prometheus
// text format 0.0.4), GET /health/live and GET /health/ready (200, or 503 with a short reason),
// and 404 for anything else. It only reads what the job path writes into atomics; a scrape never
// blocks a job. Connections are served side by side, each bounded in memory (a request head past
// about 16 KiB is refused); one that has not sent a whole request within requestTime of its start
// or of its last answer is closed. At most 512 are open at once (fewer when the process may open
// fewer than eight times as many files); a connection that takes one of the last places closes
// the one that has waited longest without sending a byte of a request, so idle and slow clients
// cannot hold up a health probe, however many they are.
//
// Thread-safety: Start and Stop are called by the owner (the start-up and stop sequence); the
// server's threads call scrape and read the health verdicts.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "service/errors/result.h"
#include "service/metrics/health.h"

namespace ostrel::init::monitor {

struct Options {
  std::string address;                  // host:port; port 0 picks a free one
  std::function<std::string()> scrape;  // the exposition text of /metrics
  const metrics::Health* health = nullptr;
  std::chrono::milliseconds requestTime{std::chrono::seconds(5)};
};

class Monitor {
 public:
  // Binds the address and starts serving; an address that cannot be bound is an error.
  static Result<std::unique_ptr<Monitor>> Start(Options options);
  ~Monitor();  // stops
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;

  // Stops serving and joins the server's threads. Idempotent.
  void Stop();
  int port() const { return port_; }

  struct Impl;

 private:
  explicit Monitor(std::unique_ptr<Impl> impl, int port);
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

}  // namespace ostrel::init::monitor
