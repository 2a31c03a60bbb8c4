// The task-config decoder on any JSON text: the converted task configuration of a job goes into the
// MQTT task record by CopyByJson. A record that decodes encodes again, and decoding that text gives
// the same record.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/app/model/entity/mqtt_client_config.h"
#include "service/util/json/json.h"
#include "test/fuzz/fuzz_check.h"

namespace {

using namespace ostrel;

bool Same(const app::model::entity::MqttClientConfig& a,
          const app::model::entity::MqttClientConfig& b) {
  return a.Url == b.Url && a.ClientID == b.ClientID && a.Password == b.Password &&
         a.Username == b.Username && a.Timeout == b.Timeout && a.Idle == b.Idle && a.Qos == b.Qos &&
         a.Topic == b.Topic && a.Template == b.Template;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  util::json::Value config;
  if (util::json::Unmarshal(std::string_view(reinterpret_cast<const char*>(data), size), config)) {
    return 0;
  }
  app::model::entity::MqttClientConfig cfg;
  if (util::json::CopyByJson(&cfg, &config)) return 0;
  app::model::entity::MqttClientConfig again;
  FUZZ_CHECK(!util::json::CopyByJson(&again, &cfg));
  FUZZ_CHECK(Same(cfg, again));
  return 0;
}
