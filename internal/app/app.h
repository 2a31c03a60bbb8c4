// Start-up, the object graph, the wait for signals and the orderly stop of the service.
//
// Every start step that acquires something is a provider returning Result<Provided<T>>: the value
// with its clean-up, or the error (a failed provider has released what it made). The clean-ups are
// kept in one ShutdownSequence whose slots run in a fixed order: first the job worker is closed and
// drained, then the thread preparing script environments is joined, then the broker connections,
// the monitoring endpoint, Redis, the workflow engine client, the scheduler and the logging
// clean-up. All of this runs on the main thread; the stop signals must be blocked
// (BlockStopSignals) before any other thread exists so that only the main thread takes them.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "service/errors/provided.h"
#include "service/errors/result.h"
#include "service/init/cron/cron.h"
#include "service/util/context/context.h"

namespace ostrel::app::bll {
class MqttClient;
}  // namespace ostrel::app::bll
namespace ostrel::init::zeebe {
class Client;
}  // namespace ostrel::init::zeebe
namespace ostrel::init::redisdb {
class Client;
}  // namespace ostrel::init::redisdb
namespace ostrel::api {
class Client;
}  // namespace ostrel::api

namespace ostrel::app {

inline constexpr const char* VERSION = "v3.0.5";

// Start-up options; fields start empty and are set by the Options in the order given.
struct options {
  std::string ConfigFile;
  std::string Version;
};
using Option = std::function<void(options&)>;
Option SetConfigFile(std::string path);
Option SetVersion(std::string version);

using CleanFunc = std::function<void()>;

// The stop sequence, in the one place where its order is written down. Each slot is optional;
// Run calls the set ones in declaration order, never stops early, and runs each at most once.
struct ShutdownSequence {
  CleanFunc worker;   // close the job worker, wait for its polling and running handlers
  CleanFunc scripts;  // stop the pool of script environments, joining its thread
  CleanFunc pool;     // disconnect every pooled broker connection
  CleanFunc monitor;  // stop the monitoring endpoint (it served the drain above)
  CleanFunc redis;    // close the Redis facade
  CleanFunc zeebe;    // close the workflow engine client
  CleanFunc cron;     // stop the scheduler
  CleanFunc logger;   // logging clean-up

  void Run();
};

// The object graph. Built completely before the job worker opens and not changed afterwards.
struct Injector {
  std::shared_ptr<app::bll::MqttClient> MqttClientBll;
};

// What a successful start hands to Run: the graph and the sequence that takes it down.
struct Service {
  std::shared_ptr<Injector> injector;
  ShutdownSequence stop;
};

// Providers.
Result<Provided<void>> InitLogger();
Result<Provided<std::shared_ptr<init::zeebe::Client>>> InitZeebeClient();
Result<Provided<std::shared_ptr<init::redisdb::Client>>> InitRedisDB();
std::shared_ptr<api::Client> InitAPIClient(std::shared_ptr<init::redisdb::Client> redis);
// The monitoring endpoint on C.Monitor.Address: metrics of the process (the pool's size read at
// each scrape) and the health verdicts.
Result<Provided<void>> InitMonitor(std::shared_ptr<app::bll::MqttClient> mqtt, std::string version);
// Builds the graph. Its clean-up is the sequence with the slots of the facilities made here; when
// a provider fails, the clean-ups of those made before it have already run, most recent first.
Result<Provided<std::shared_ptr<Injector>, ShutdownSequence>> BuildInjector();

// The start-up steps: raise the soft limit of open files to the hard one, load the configuration
// (a failure ends the process with status 1), print it on request, write the start line, set up
// logging (and log the limit of open files at debug level), build the graph, start the monitoring
// endpoint when an address is configured, open the job worker and tell systemd the service is
// ready.
Result<Service> Init(const Context& ctx, const std::vector<Option>& opts);

// Blocks hang-up, interrupt, terminate and quit in the calling thread; threads started afterwards
// inherit the mask, so the signals stay pending until the main thread takes them.
void BlockStopSignals();

// The whole life of the service: start-up, the wait for a stop signal (hang-up is logged and
// ignored), the stop sequence, the exit line and the one-second pause. Returns the start-up error,
// or the exit status once the service has stopped.
Result<int> Run(const Context& ctx, const std::vector<Option>& opts);

// The name of a stop signal as it is logged ("hangup", "interrupt", "terminated", "quit").
std::string SignalName(int sig);

}  // namespace ostrel::app
