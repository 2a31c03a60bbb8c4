// TestSubscriber: a second MQTT client that subscribes to a topic filter on a test broker and
// keeps every message it receives, to read back what the service published. Thread-safe
// read-outs; the network thread is its own and is joined by the destructor.
#pragma once

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ostrel::testing {

class TestSubscriber {
 public:
  struct Message {
    std::string topic;
    std::string payload;
    int qos = 0;
    bool retain = false;  // a retained message the broker held for this subscription
    // MQTT 5 properties, as the broker forwarded them to a version 5 subscriber.
    std::optional<uint32_t> messageExpiry{};
    std::optional<std::string> contentType{};
    std::vector<std::pair<std::string, std::string>> userProperties{};
  };

  // Connects to 127.0.0.1:port with protocolVersion (4 or 5) and subscribes to filter at QoS 2,
  // as user when given; ok() tells whether it worked.
  TestSubscriber(int port, const std::string& filter, int protocolVersion = 4,
                 const std::string& user = "", const std::string& password = "") {
    mosquitto_lib_init();
    m_ = mosquitto_new(nullptr, true, this);
    mosquitto_int_option(m_, MOSQ_OPT_PROTOCOL_VERSION,
                         protocolVersion == 5 ? MQTT_PROTOCOL_V5 : MQTT_PROTOCOL_V311);
    if (!user.empty()) mosquitto_username_pw_set(m_, user.c_str(), password.c_str());
    mosquitto_subscribe_callback_set(m_, [](mosquitto*, void* self, int, int, const int*) {
      auto* s = static_cast<TestSubscriber*>(self);
      std::lock_guard lock(s->mu_);
      s->subscribed_ = true;
      s->cv_.notify_all();
    });
    mosquitto_message_v5_callback_set(m_, [](mosquitto*, void* self, const mosquitto_message* msg,
                                             const mosquitto_property* props) {
      auto* s = static_cast<TestSubscriber*>(self);
      Message m{msg->topic, std::string(static_cast<const char*>(msg->payload), msg->payloadlen),
                msg->qos, msg->retain};
      uint32_t expiry = 0;
      if (mosquitto_property_read_int32(props, MQTT_PROP_MESSAGE_EXPIRY_INTERVAL, &expiry, false) !=
          nullptr) {
        m.messageExpiry = expiry;
      }
      char* text = nullptr;
      if (mosquitto_property_read_string(props, MQTT_PROP_CONTENT_TYPE, &text, false) != nullptr) {
        m.contentType = text;
        std::free(text);
      }
      char* name = nullptr;
      char* value = nullptr;
      bool skip = false;  // past the first, the search starts after the property found last
      for (const mosquitto_property* p = props;
           (p = mosquitto_property_read_string_pair(p, MQTT_PROP_USER_PROPERTY, &name, &value,
                                                    skip)) != nullptr;
           skip = true) {
        m.userProperties.emplace_back(name, value);
        std::free(name);
        std::free(value);
      }
      std::lock_guard lock(s->mu_);
      s->messages_.push_back(std::move(m));
      s->cv_.notify_all();
    });
    if (mosquitto_connect(m_, "127.0.0.1", port, 60) != MOSQ_ERR_SUCCESS) return;
    if (mosquitto_loop_start(m_) != MOSQ_ERR_SUCCESS) return;
    looping_ = true;
    if (mosquitto_subscribe(m_, nullptr, filter.c_str(), 2) != MOSQ_ERR_SUCCESS) return;
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return subscribed_; });
  }

  ~TestSubscriber() {
    if (looping_) {
      mosquitto_disconnect(m_);
      mosquitto_loop_stop(m_, false);
    }
    mosquitto_destroy(m_);
  }

  bool ok() {
    std::lock_guard lock(mu_);
    return subscribed_;
  }

  // Waits until at least n messages arrived, at most timeout.
  bool WaitFor(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return messages_.size() >= n; });
  }

  std::vector<Message> Messages() {
    std::lock_guard lock(mu_);
    return messages_;
  }

 private:
  mosquitto* m_ = nullptr;
  bool looping_ = false;
  std::mutex mu_;
  std::condition_variable cv_;
  bool subscribed_ = false;
  std::vector<Message> messages_;
};

}  // namespace ostrel::testing
