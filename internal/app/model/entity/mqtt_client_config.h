// MqttClientConfig: the record of one MQTT publish task, filled from a job's converted task
// configuration. Made per job and dropped when the job's callback returns; not shared.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "service/util/json/json.h"

namespace ostrel::app::model::entity {

struct MqttClientConfig {
  std::string Url;
  std::string ClientID;
  std::string Password;
  std::string Username;
  uint64_t Timeout = 0;  // seconds to wait for the broker's acceptance; 0 means 30
  uint64_t Idle = 0;     // seconds of idle length of the connection; 0 means 300
  uint8_t Qos = 0;
  bool Retain = false;  // the broker keeps the message for later subscribers
  std::string Topic;
  util::json::Value Template;  // null when the task has none
  // 4 (MQTT 3.1.1) or 5; absent: the setting MQTT.ProtocolVersion.
  std::optional<int64_t> ProtocolVersion;
  // Fails the job when the broker says nobody subscribes (MQTT 5, QoS 1).
  bool RequireSubscriber = false;
  // MQTT 5 properties of the publication.
  std::optional<uint64_t> MessageExpiry;  // seconds, 1 to 4294967295
  std::optional<std::string> ContentType;
  // Texts; a number or boolean (a template that is one variable keeps its type) in print form.
  std::optional<std::map<std::string, util::json::Value>> UserProperties;

  template <class Self, class V>
  static void Fields(Self& self, V&& v) {
    v("url", self.Url);
    v("clientid", self.ClientID);
    v("password", self.Password);
    v("username", self.Username);
    v("timeout", self.Timeout);
    v("idle", self.Idle);
    v("qos", self.Qos);
    v("retain", self.Retain);
    v("topic", self.Topic);
    v("template", self.Template);
    v("protocolVersion", self.ProtocolVersion);
    v("requireSubscriber", self.RequireSubscriber);
    v("messageExpiry", self.MessageExpiry);
    v("contentType", self.ContentType);
    v("userProperties", self.UserProperties);
  }
};

}  // namespace ostrel::app::model::entity
