// Broker connections at scale: how the ostrel binary holds thousands of pooled connections to one
// broker. Each job's task publishes as a device of its own ("clientid": "dev-${deviceId}"), as a
// platform does when the broker's ACL grants each device its topics, so every job makes a pooled
// connection. With the jobs done, the process is read from /proc: its threads, descriptors and
// resident memory, and its CPU time (every thread, user and system) while idle, by default over
// 61 s: one keep-alive (60 s) and a second, so that every connection's ping falls in the window.
//
// The service runs against a real mosquitto, redis-server and the development gateway (in this
// process), with its default settings. --before names another build of the binary (an earlier
// commit's), measured the same way in the same run, so both columns come from one machine state.
// --connections sets the main table's size (2,000); --large the second run's (10,000, 0 to skip),
// which the other build only takes with --before-large: at four descriptors a connection it needs
// more than most open-file limits allow.
//
// Exit status 1 when a run goes wrong (a peer that does not start, jobs that fail or never end);
// a missed target is printed as such.
#include <fmt/format.h>
#include <sys/resource.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "test/support/proc_stats.h"
#include "test/support/process.h"
#include "test/support/service_stack.h"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;
using ostrel::testing::ServiceStack;

// What one run measured.
struct Figures {
  int connections = 0;
  size_t completed = 0;
  size_t failed = 0;
  bool ended = false;      // every job ended within the bound
  double connect_all = 0;  // seconds from the first job to the last one's end
  long threads = 0;        // once the jobs are done
  long files = 0;          // descriptors, once the jobs are done
  long base_files = 0;     // with one connection
  long rss_kib = 0;
  double idle_cpu = 0;  // ms of CPU per second
  std::string error;
};

// Descriptors are the limit first met: the broker (started by the stack) and the service inherit
// this process's limit, and the service raises its own soft limit to the hard one.
void RaiseOpenFileLimit() {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
}

Figures Run(const std::string& binary, int connections, std::chrono::seconds idle) {
  Figures f;
  f.connections = connections;
  ServiceStack stack(binary);
  if (!stack.StartPeers() || !stack.StartGateway()) {
    f.error = "the peers did not start";
    return f;
  }
  if (!stack.StartOstrel({.config = {{"Zeebe", {{"JobTimeout", "600s"}}}}})) {
    f.error = "ostrel did not start";
    return f;
  }
  const pid_t pid = stack.process().pid();
  auto task = [&](const std::string& topic) {
    return json{{"url", stack.broker().url()},
                {"topic", topic},
                {"template", "x"},
                {"qos", 1},
                {"timeout", 60}};
  };
  stack.EnqueueTask(task("bench/warm"), R"({"#project":"demo"})", 1);
  if (!ostrel::testing::WaitUntil([&] { return stack.gateway().OpenCount() == 0; },
                                  std::chrono::seconds(30))) {
    f.error = "the first job did not end";
    return f;
  }
  f.base_files = ostrel::testing::OpenFiles(pid);

  const auto start = Clock::now();
  for (int i = 0; i < connections; ++i) {
    json t = task("bench/" + std::to_string(i));
    t["clientid"] = "dev-${deviceId}";
    stack.EnqueueTask(t, R"({"#project":"demo","deviceId":)" + std::to_string(i) + "}", 1);
  }
  const auto bound = std::chrono::seconds(60 + connections / 20);
  f.ended = ostrel::testing::WaitUntil([&] { return stack.gateway().OpenCount() == 0; }, bound);
  f.connect_all = std::chrono::duration<double>(Clock::now() - start).count();
  f.completed = stack.gateway().Completed().size() - 1;  // the first job's
  f.failed = stack.gateway().Failed().size();
  if (!stack.process().Running()) {
    f.error = "ostrel ended during the run";
    return f;
  }
  const std::string dir = "/proc/" + std::to_string(pid);
  f.threads = ostrel::testing::ProcField(dir + "/status", "Threads:");
  f.files = ostrel::testing::OpenFiles(pid);
  f.rss_kib = ostrel::testing::ProcField(dir + "/smaps_rollup", "Rss:");
  f.idle_cpu = ostrel::testing::CpuMsPerSecond(pid, idle);
  if (!f.ended) f.error = fmt::format("jobs still open after {} s", bound.count());
  if (f.failed > 0 && f.error.empty()) f.error = fmt::format("{} jobs failed", f.failed);
  return f;
}

std::string PerConnection(const Figures& f) {
  return fmt::format("{} ({:.2f} a connection)", f.files,
                     static_cast<double>(f.files - f.base_files) / f.connections);
}

std::string Jobs(const Figures& f) { return fmt::format("{}/{}", f.completed, f.connections); }

void PrintRow(const std::string& figure, const std::optional<std::string>& before,
              const std::string& after, const std::string& target, bool met) {
  std::printf("%-34s %-24s %-24s %-28s %s\n", figure.c_str(), before.value_or("-").c_str(),
              after.c_str(), target.c_str(), met ? "" : "MISSED");
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Pooled broker connections at scale"};
  std::string binary = OSTREL_BINARY;
  std::string before;
  int connections = 2000;
  int large = 10000;
  bool before_large = false;
  int idle_seconds = 61;
  app.add_option("--binary", binary, "the ostrel binary measured")->check(CLI::ExistingFile);
  app.add_option("--before", before, "another build of ostrel, measured beside it")
      ->check(CLI::ExistingFile);
  app.add_option("--connections", connections, "pooled connections of the main table");
  app.add_option("--large", large, "pooled connections of the second run (0: none)");
  app.add_flag("--before-large", before_large, "also run the other build with --large");
  app.add_option("--idle-seconds", idle_seconds,
                 "how long idle CPU is measured (a keep-alive and more: every ping counts)");
  // make bench passes no arguments: the other build may come from the environment.
  if (const char* env = std::getenv("OSTREL_BENCH_BEFORE"); env != nullptr) before = env;
  CLI11_PARSE(app, argc, argv);
  RaiseOpenFileLimit();
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  const std::chrono::seconds idle(idle_seconds);

  int status = 0;
  auto check = [&](const Figures& f, const std::string& which) {
    if (f.error.empty()) return;
    std::printf("%s with %d connections: %s\n", which.c_str(), f.connections, f.error.c_str());
    status = 1;
  };
  std::optional<Figures> old;
  if (!before.empty()) {
    old = Run(before, connections, idle);
    check(*old, before);
  }
  const Figures now = Run(binary, connections, idle);
  check(now, binary);

  std::printf(
      "\n%d pooled connections to one broker, each job a device identity of its own "
      "(open-file limit %llu)\n",
      connections, static_cast<unsigned long long>(files.rlim_cur));
  std::printf("before: %s\nafter:  %s\n", before.empty() ? "(not given: --before)" : before.c_str(),
              binary.c_str());
  PrintRow("figure", std::string("before"), "after", "target", true);
  auto text = [&](auto fn) -> std::optional<std::string> {
    if (!old) return std::nullopt;
    return fn(*old);
  };
  PrintRow("threads of the process",
           text([](const Figures& f) { return std::to_string(f.threads); }),
           std::to_string(now.threads), "<= 64, whatever the number", now.threads <= 64);
  PrintRow("file descriptors", text(PerConnection), PerConnection(now), "<= 3 a connection",
           now.files - now.base_files <= 3L * now.connections);
  PrintRow("CPU while idle",
           text([](const Figures& f) { return fmt::format("{:.1f} ms/s", f.idle_cpu); }),
           fmt::format("{:.1f} ms/s", now.idle_cpu), "<= 10 ms/s", now.idle_cpu <= 10);
  PrintRow("jobs completed", text(Jobs), Jobs(now), fmt::format("{0}/{0}", connections),
           now.completed == static_cast<size_t>(connections));
  PrintRow("resident memory",
           text([](const Figures& f) { return fmt::format("{:.1f} MiB", f.rss_kib / 1024.0); }),
           fmt::format("{:.1f} MiB", now.rss_kib / 1024.0), "(no target)", true);
  PrintRow("time to connect all",
           text([](const Figures& f) { return fmt::format("{:.1f} s", f.connect_all); }),
           fmt::format("{:.1f} s", now.connect_all), "(no target)", true);

  if (large > 0) {
    std::optional<Figures> old_large;
    if (old && before_large) {
      old_large = Run(before, large, idle);
      check(*old_large, before);
    }
    const Figures big = Run(binary, large, idle);
    check(big, binary);
    std::printf("\n%d pooled connections to one broker\n", large);
    PrintRow("figure", std::string("before"), "after", "target", true);
    auto text_large = [&](auto fn) -> std::optional<std::string> {
      if (!old_large) return std::nullopt;
      return fn(*old_large);
    };
    PrintRow("threads of the process",
             text_large([](const Figures& f) { return std::to_string(f.threads); }),
             std::to_string(big.threads), "<= 64, whatever the number", big.threads <= 64);
    PrintRow("file descriptors", text_large(PerConnection), PerConnection(big), "<= 3 a connection",
             big.files - big.base_files <= 3L * big.connections);
    PrintRow("resident memory", text_large([](const Figures& f) {
               return fmt::format("{:.1f} MiB", f.rss_kib / 1024.0);
             }),
             fmt::format("{:.1f} MiB", big.rss_kib / 1024.0), "(no target)", true);
    PrintRow("CPU while idle",
             text_large([](const Figures& f) { return fmt::format("{:.1f} ms/s", f.idle_cpu); }),
             fmt::format("{:.1f} ms/s", big.idle_cpu), "<= 10 ms/s", big.idle_cpu <= 10);
    PrintRow("time to connect all",
             text_large([](const Figures& f) { return fmt::format("{:.1f} s", f.connect_all); }),
             fmt::format("{:.1f} s", big.connect_all), "(no target)", true);
    PrintRow("jobs completed", text_large(Jobs), Jobs(big), fmt::format("{0}/{0}", large),
             big.completed == static_cast<size_t>(large));
  }
  std::fflush(stdout);
  return status;
}
