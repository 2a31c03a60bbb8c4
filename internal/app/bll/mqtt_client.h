// MqttClient: the service's business object. Its job handler publishes one MQTT message per
// workflow job over a pool of broker connections, and an idle sweep drops connections that have
// not been used for twice their idle length.
//
// Every wait on a broker (connect, acknowledgement) ends at the task's time-out; once the stop has
// begun, also at the stop's deadline, so that the stop waits at most the largest time-out any task
// gave.
//
// Thread-safety: handleJob and the publish callback run on several job handler threads at once;
// the sweep runs on a scheduler thread. The pool and the wait bounds are their only shared state
// and guard themselves. Start is called once; its clean-up once, at shutdown.
#pragma once

#include <absl/base/thread_annotations.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/app/bll/mqtt_pool.h"
#include "internal/app/model/entity/mqtt_client_config.h"
#include "service/config/config.h"
#include "service/errors/result.h"
#include "service/init/cron/cron.h"
#include "service/init/mqtt/connection.h"
#include "service/init/zeebe/zeebe.h"
#include "service/secrets/secrets.h"
#include "service/util/clock/clock.h"
#include "service/util/json/json.h"
#include "service/util/sync/mutex.h"

namespace ostrel::api {
class Client;
}  // namespace ostrel::api
namespace ostrel::init::redisdb {
class Client;
}  // namespace ostrel::init::redisdb

namespace ostrel::app::bll {

// The deadlines of the waits on brokers. Thread-safe.
class WaitBounds {
 public:
  // A wait of a task whose time-out is timeoutSeconds, starting now.
  init::mqtt::Deadline For(uint64_t timeoutSeconds) ABSL_LOCKS_EXCLUDED(mu_);
  // From now on no wait ends later than the largest time-out seen so far from now.
  void BeginStop() ABSL_LOCKS_EXCLUDED(mu_);

 private:
  util::sync::Mutex mu_;
  std::chrono::nanoseconds largest_ ABSL_GUARDED_BY(mu_){0};
  std::optional<std::chrono::steady_clock::time_point> stop_at_ ABSL_GUARDED_BY(mu_);
};

// What one task publishes, worked out from its converted task configuration before any broker is
// involved: the record with its defaults applied, the protocol version, the publication's
// properties, the pool key (with what logs show of the URL and client id) and the payload bytes.
struct Publication {
  model::entity::MqttClientConfig cfg;  // ClientID with the suffix; empty: a random one at connect
  int version = 4;
  init::mqtt::PublishProperties properties;  // the task's own, and the job's when one is given
  PoolKey key;
  std::string payload;
};

// What a job would publish, with what the job frame made on the way there.
struct DryRun {
  Publication publication;
  util::json::Value config;  // the converted task configuration
  secrets::Values secrets;   // the job's resolved values, to be masked in what is shown
};

class MqttClient {
 public:
  // flowTypeName is the job type to work on; clock gives the idle records their times; settings
  // are the worker's TLS files and ALPN, client id suffix (expanded here, once), the sweep's
  // interval, protocol version and job properties (checked by CheckSettings before); secrets
  // fills in the tasks' {{secrets.NAME}} references.
  MqttClient(std::shared_ptr<init::cron::Cron> c, std::shared_ptr<init::zeebe::Client> zbcClient,
             std::shared_ptr<init::redisdb::Client> redisClient,
             std::shared_ptr<api::Client> apiClient, std::string flowTypeName,
             const util::clock::Clock& clock = util::clock::SystemClock(),
             const config::Mqtt& settings = {}, secrets::Source secrets = {});
  ~MqttClient();
  MqttClient(const MqttClient&) = delete;
  MqttClient& operator=(const MqttClient&) = delete;

  // Opens the job worker (with options) and registers the idle sweep. The returned clean-up closes
  // the worker, waits for every running handler (their waits on brokers end by the largest
  // time-out seen), then disconnects every pooled connection.
  std::function<void()> Start(init::zeebe::JobWorkerOptions options = {});
  // Registers the sweep (by default "@every 60s") with the scheduler; a rejection is logged, not
  // returned.
  void idle();
  // One sweep: forgets idle records that expired and disconnects their connections.
  void sweepIdle();

  // The job handler: runs the job frame with the publish callback.
  void handleJob(init::zeebe::JobClient& jobClient, const init::zeebe::ActivatedJob& job);
  // The publish callback: config is the converted task configuration; job, when given, lends
  // MQTT 5 publications its identity; secrets are the job's resolved values, masked in what the
  // task logs. Never returns an output.
  Result<std::optional<util::json::Map>> publish(const std::string& project,
                                                 const util::json::Value& config,
                                                 const init::zeebe::ActivatedJob* job = nullptr,
                                                 const secrets::Values& secrets = {});
  // The steps of the publish callback before the connection: the publication config asks for, or
  // the error the callback fails with.
  Result<Publication> plan(const util::json::Value& config, const init::zeebe::ActivatedJob* job,
                           const secrets::Values& secrets) const;
  // The job frame with a callback that stops at plan: the publication job would make, or the
  // job's failure message (as the error's text, before the gateway's bound on its length).
  // Without APIClient, platform lookups fail with withoutClient as their reason.
  Result<DryRun> dryRun(const init::zeebe::ActivatedJob& job, std::string_view withoutClient) const;
  // Connects for publication as the callback would (a random client id when it has none), then
  // disconnects; nothing is pooled or published.
  Error tryConnect(const Publication& publication, const secrets::Values& secrets = {});

  // Publishes payload and waits for completion until deadline; returns the broker's MQTT 5
  // reason code (0 under 3.1.1), a refusal as an error.
  Result<int> send(init::mqtt::MqttConnection& conn, uint8_t qos, bool retain,
                   const std::string& topic, std::string_view payload,
                   const init::mqtt::Deadline& deadline,
                   const init::mqtt::PublishProperties& properties = {});
  // Makes and connects one broker connection for the pool's key, waiting until deadline; not
  // pooled here. Its loss removes it from key's entries.
  Result<std::shared_ptr<init::mqtt::MqttConnection>> initMqttClient(
      const PoolKey& key, const std::string& url, const std::string& username,
      const std::string& password, const std::string& clientID,
      const init::mqtt::Deadline& deadline, const secrets::Values& secrets = {});

  MqttPool& pool() { return *pool_; }
  // Whether MQTT 5 publications carry the job's identity as user properties.
  bool jobProperties() const { return jobProperties_; }

  std::shared_ptr<init::cron::Cron> C;
  std::shared_ptr<init::zeebe::Client> ZbcClient;
  std::shared_ptr<init::redisdb::Client> RedisClient;
  std::shared_ptr<api::Client> APIClient;

 private:
  const std::string flowTypeName_;
  const init::mqtt::TlsFiles tls_;
  const std::string clientIdSuffix_;  // expanded
  const std::string idleSweep_;       // the interval's text
  const std::string alpn_;
  const int protocolVersion_;  // of tasks that name none
  const bool jobProperties_;
  const secrets::Source secrets_;
  // Shared with the sweep job, which may outlive this object on the scheduler's thread.
  std::shared_ptr<MqttPool> pool_;
  std::shared_ptr<WaitBounds> bounds_ = std::make_shared<WaitBounds>();  // shared with the stop
};

// The idle sweep's schedule for the setting MQTT.IdleSweep (a Go duration of at least 1s, the
// scheduler's resolution): "@every <text>", or an error that names the setting.
Result<std::string> IdleSweepSchedule(std::string_view text);

// The MQTT section's values checked at start: the idle sweep, the protocol version (4 or 5) and
// the ALPN protocol (one name that fits its length byte). The error names the setting.
Error CheckSettings(const config::Mqtt& settings);

// A random version 4 UUID in its canonical text form.
std::string NewUUID();

}  // namespace ostrel::app::bll
