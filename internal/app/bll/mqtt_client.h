// MqttClient: the service's business object. Its job handler publishes one MQTT message per
// workflow job over a pool of broker connections, and an idle sweep drops connections that have
// not been used for twice their idle length.
//
// Thread-safety: handleJob and the publish callback run on several job handler threads at once;
// the sweep runs on a scheduler thread. The pool is their only shared state and guards itself.
// Start is called once; its clean-up once, at shutdown.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/app/bll/mqtt_connection.h"
#include "internal/app/bll/mqtt_pool.h"
#include "service/errors/result.h"
#include "service/init/cron/cron.h"
#include "service/init/zeebe/zeebe.h"
#include "service/util/clock/clock.h"
#include "service/util/json/json.h"

namespace ostrel::api {
class Client;
}  // namespace ostrel::api
namespace ostrel::redisdb {
class Client;
}  // namespace ostrel::redisdb

namespace ostrel::bll {

class MqttClient {
 public:
  // flowTypeName is the job type to work on; clock gives the idle records their times.
  MqttClient(std::shared_ptr<init::cron::Cron> c, std::shared_ptr<zeebe::Client> zbcClient,
             std::shared_ptr<redisdb::Client> redisClient, std::shared_ptr<api::Client> apiClient,
             std::string flowTypeName, const clock::Clock& clock = clock::SystemClock());
  ~MqttClient();
  MqttClient(const MqttClient&) = delete;
  MqttClient& operator=(const MqttClient&) = delete;

  // Opens the job worker (with options) and registers the idle sweep. The returned clean-up closes
  // the worker, waits for every running handler, then disconnects every pooled connection.
  std::function<void()> Start(zeebe::JobWorkerOptions options = {});
  // Registers the sweep "@every 60s" with the scheduler; a rejection is logged, not returned.
  void idle();
  // One sweep: forgets idle records that expired and disconnects their connections.
  void sweepIdle();

  // The job handler: runs the job frame with the publish callback.
  void handleJob(zeebe::JobClient& jobClient, const zeebe::ActivatedJob& job);
  // The publish callback: config is the converted task configuration. Never returns an output.
  Result<std::optional<json::Map>> publish(const std::string& project, const json::Value& config);
  // Publishes payload and waits for completion.
  Error send(MqttConnection& conn, uint8_t qos, const std::string& topic, std::string_view payload);
  // Makes and connects one broker connection (timeout in seconds); not pooled here.
  Result<std::shared_ptr<MqttConnection>> initMqttClient(const std::string& url,
                                                         const std::string& username,
                                                         const std::string& password,
                                                         const std::string& clientID,
                                                         uint64_t timeout);

  MqttPool& pool() { return *pool_; }

  std::shared_ptr<init::cron::Cron> C;
  std::shared_ptr<zeebe::Client> ZbcClient;
  std::shared_ptr<redisdb::Client> RedisClient;
  std::shared_ptr<api::Client> APIClient;

 private:
  const std::string flowTypeName_;
  // Shared with the sweep job, which may outlive this object on the scheduler's thread.
  std::shared_ptr<MqttPool> pool_;
};

// A random version 4 UUID in its canonical text form.
std::string NewUUID();

}  // namespace ostrel::bll
