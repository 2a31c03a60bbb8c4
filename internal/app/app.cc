#include "internal/app/app.h"

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>

#include "internal/app/bll/mqtt_client.h"
#include "internal/app/config/config.h"
#include "service/api/client.h"
#include "service/errors/errors.h"
#include "service/flow/script/pool.h"
#include "service/flow/script/script.h"
#include "service/init/logger/logger.h"
#include "service/init/monitor/monitor.h"
#include "service/init/mqtt/rules.h"
#include "service/init/redisdb/redisdb.h"
#include "service/init/systemd/notify.h"
#include "service/init/zeebe/zeebe.h"
#include "service/logger/logger.h"
#include "service/metrics/health.h"
#include "service/metrics/metrics.h"
#include "service/secrets/secrets.h"

namespace ostrel::app {
namespace {

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGQUIT);
  return set;
}

// The poll loop ticks the systemd watchdog, so it must come round within half the watchdog
// interval: its long poll and its longest back-off get a quarter each.
init::zeebe::JobWorkerOptions WorkerOptions(init::zeebe::JobWorkerOptions options,
                                            std::chrono::microseconds watchdog) {
  if (watchdog.count() > 0) {
    const auto quarter =
        std::max(std::chrono::duration_cast<std::chrono::milliseconds>(watchdog / 4),
                 std::chrono::milliseconds(10));
    options.RequestTimeout = std::min(options.RequestTimeout, quarter);
    options.PollBackoff.Max = std::min(options.PollBackoff.Max, quarter);
  }
  return options;
}

// Takes the next stop signal on this thread, however long it takes.
int WaitSignal() {
  const sigset_t set = StopSignals();
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) == 0) return sig;
  }
}

// Raises the soft limit of open files to the hard one, as Go's runtime does at start: with
// systemd's default soft limit of 1,024 the pool of broker connections, a descriptor each, stops
// at about 1,000. Returns the limits in force.
Result<rlimit> RaiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return errors::Errorf("getrlimit: {}", std::system_category().message(errno));
  }
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) {
      return errors::Errorf("setrlimit to {}: {}", raised.rlim_cur,
                            std::system_category().message(errno));
    }
    limit = raised;
  }
  return limit;
}

// The settings that no part of the service checks when it is made: a worker without a job type
// would ask for jobs of none, and a negative time limit would fail every platform request.
Error CheckServiceSettings(const config::Config& c) {
  if (c.FlowTypeName.empty()) return errors::Errorf("FlowTypeName: must not be empty");
  constexpr int64_t kMaxApiTimeout = int64_t{24} * 3600;
  if (c.API.Timeout < 0 || c.API.Timeout > kMaxApiTimeout) {
    return errors::Errorf("API.Timeout: {} is out of range [0, {}]", c.API.Timeout, kMaxApiTimeout);
  }
  return {};
}

}  // namespace

Option SetConfigFile(std::string path) {
  return [path = std::move(path)](options& o) { o.ConfigFile = path; };
}

Option SetVersion(std::string version) {
  return [version = std::move(version)](options& o) { o.Version = version; };
}

void ShutdownSequence::Run() {
  // Drain before closing: no handler may still use what the later steps close.
  for (CleanFunc ShutdownSequence::*slot :
       {&ShutdownSequence::worker, &ShutdownSequence::scripts, &ShutdownSequence::pool,
        &ShutdownSequence::monitor, &ShutdownSequence::redis, &ShutdownSequence::zeebe,
        &ShutdownSequence::cron, &ShutdownSequence::logger}) {
    CleanFunc step = std::move(this->*slot);
    this->*slot = nullptr;
    if (step) step();
  }
}

Result<Provided<void>> InitLogger() {
  auto [clean, err] = init::logger::NewLogger(config::C.Log);
  if (err) return err;
  return Provided<void>{clean};
}

Result<Provided<std::shared_ptr<init::zeebe::Client>>> InitZeebeClient() {
  auto client = init::zeebe::NewZeebe(config::C.Zeebe);
  if (!client.ok()) return client.error();
  return Provided<std::shared_ptr<init::zeebe::Client>>{*client, init::zeebe::CleanupFunc(*client)};
}

Result<Provided<std::shared_ptr<init::redisdb::Client>>> InitRedisDB() {
  return init::redisdb::Provide(config::C.Redis);
}

std::shared_ptr<api::Client> InitAPIClient(std::shared_ptr<init::redisdb::Client> redis) {
  return api::InitAPIClient(config::C.API, std::move(redis));
}

Result<Provided<void>> InitMonitor(std::shared_ptr<app::bll::MqttClient> mqtt,
                                   std::string version) {
  init::monitor::Options options;
  options.address = config::C.Monitor.Address;
  options.health = &metrics::DefaultHealth();
  options.scrape = [mqtt = std::move(mqtt), version = std::move(version)] {
    metrics::Metrics& m = metrics::Default();
    m.mqtt_connections.Set(static_cast<int64_t>(mqtt->pool().Size()));
    return m.Text(version);
  };
  auto monitor = init::monitor::Monitor::Start(std::move(options));
  if (!monitor.ok()) return monitor.error();
  std::shared_ptr<init::monitor::Monitor> running = std::move(*monitor);
  return Provided<void>{[running] { running->Stop(); }};
}

Result<Provided<std::shared_ptr<Injector>, ShutdownSequence>> BuildInjector() {
  auto injector = std::make_shared<Injector>();
  ShutdownSequence stop;
  // On a failed provider the clean-ups made so far run at once, the most recent first, which is
  // the order of the sequence's slots.
  auto fail = [&](Error err) {
    stop.Run();
    return err;
  };

  if (Error err = CheckServiceSettings(config::C)) return fail(err);
  if (Error err = app::bll::CheckSettings(config::C.MQTT)) return fail(err);
  auto secrets = secrets::Source::Open(config::C.Secrets.Dir, config::C.Secrets.EnvPrefix);
  if (!secrets.ok()) return fail(secrets.error());
  auto cron = init::cron::InitCron();
  if (!cron.ok()) return fail(cron.error());
  stop.cron = cron->clean;

  auto zbc = InitZeebeClient();
  if (!zbc.ok()) return fail(zbc.error());
  stop.zeebe = zbc->clean;

  // A failed ping has already released the facade's connections: nothing to add to the sequence.
  auto redis = InitRedisDB();
  if (!redis.ok()) return fail(redis.error());
  stop.redis = redis->clean;

  auto api_client = InitAPIClient(redis->value);

  injector->MqttClientBll = std::make_shared<app::bll::MqttClient>(
      cron->value, zbc->value, redis->value, api_client, config::C.FlowTypeName,
      util::clock::SystemClock(), config::C.MQTT, std::move(*secrets));
  return Provided<std::shared_ptr<Injector>, ShutdownSequence>{injector, std::move(stop)};
}

Result<Service> Init(const Context& ctx, const std::vector<Option>& opts) {
  options o;
  for (const auto& opt : opts) opt(o);
  const Result<rlimit> files = RaiseOpenFileLimit();

  config::MustLoad({o.ConfigFile});
  config::PrintWithJSON();
  // Still with the logger's initial settings: the log output is set up only below.
  logger::WithContext(ctx).Logf(logger::kInfo, "服务启动，运行模式：{}，版本号：{}，进程号：{}",
                                config::C.RunMode, o.Version, static_cast<long>(::getpid()));

  auto logger = InitLogger();
  if (!logger.ok()) return logger.error();
  if (const std::string& unknown = config::UnknownKeysWarning(); !unknown.empty()) {
    logger::WithContext(ctx).Logf(logger::kWarning, "{}", unknown);
  }
  if (files.ok()) {
    logger::WithContext(ctx).Logf(logger::kDebug, "open files limit {} (hard limit {})",
                                  files->rlim_cur, files->rlim_max);
  } else {
    logger::WithContext(ctx).Logf(logger::kDebug, "open files limit not raised: {}",
                                  files.error().Text());
  }

  auto built = BuildInjector();
  if (!built.ok()) return built.error();
  auto [injector, stop] = std::move(*built);
  stop.logger = logger->clean;

  if (!config::C.Monitor.Address.empty()) {
    auto monitor = InitMonitor(injector->MqttClientBll, o.Version);
    if (!monitor.ok()) {
      stop.Run();
      return monitor.error();
    }
    stop.monitor = monitor->clean;
  }

  // The jobs' script templates take their environments from this pool; its thread starts with
  // the first script.
  auto scripts = std::make_shared<flow::script::EnvironmentPool>();
  flow::script::InstallPool(scripts);
  stop.scripts = [scripts] { scripts->Stop(); };

  const auto watchdog_interval = init::systemd::WatchdogInterval();
  auto watchdog = std::make_shared<init::systemd::Watchdog>(watchdog_interval, metrics::Default(),
                                                            metrics::DefaultHealth());
  metrics::DefaultHealth().SetTickObserver(watchdog.get());
  // Closes the worker, waits for its running handlers, then disconnects the pooled brokers; no
  // tick comes after that, so the watchdog can go.
  stop.worker = [watchdog,
                 clean = injector->MqttClientBll->Start(WorkerOptions(
                     injector->MqttClientBll->ZbcClient->WorkerSettings(), watchdog_interval))] {
    clean();
    metrics::DefaultHealth().SetTickObserver(nullptr);
  };
  init::systemd::NotifyReady(
      init::systemd::StatusLine(metrics::Default(), metrics::DefaultHealth()));
  return Service{injector, std::move(stop)};
}

void BlockStopSignals() {
  const sigset_t set = StopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

std::string SignalName(int sig) {
  switch (sig) {
    case SIGHUP:
      return "hangup";
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    case SIGQUIT:
      return "quit";
    default:
      return "signal " + std::to_string(sig);
  }
}

Result<int> Run(const Context& ctx, const std::vector<Option>& opts) {
  // Normally done by main before any thread exists; repeating it here costs nothing.
  BlockStopSignals();

  auto service = Init(ctx, opts);
  if (!service.ok()) return service.error();

  const auto log = logger::WithContext(ctx);
  for (;;) {
    const int sig = WaitSignal();
    log.Logf(logger::kInfo, "接收到信号[{}]", SignalName(sig));
    if (sig != SIGHUP) break;
  }
  // A runaway script must not hold up the drain; ordinary ones still finish within the grace.
  flow::script::StopScripts(std::chrono::seconds(1));
  init::systemd::NotifyStopping();
  metrics::DefaultHealth().SetStopping();
  service->stop.Run();
  log.Logf(logger::kInfo, "服务退出");
  std::this_thread::sleep_for(std::chrono::seconds(1));
  return 0;
}

}  // namespace ostrel::app
