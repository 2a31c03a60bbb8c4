// TestSubscriber: a second MQTT client that subscribes to a topic filter on a test broker and
// keeps every message it receives, to read back what the service published. Thread-safe
// read-outs; the network thread is its own and is joined by the destructor.
#pragma once

#include <mosquitto.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace ostrel::testing {

class TestSubscriber {
 public:
  struct Message {
    std::string topic;
    std::string payload;
    int qos = 0;
    bool retain = false;  // a retained message the broker held for this subscription
  };

  // Connects to 127.0.0.1:port and subscribes to filter at QoS 2; ok() tells whether it worked.
  TestSubscriber(int port, const std::string& filter) {
    mosquitto_lib_init();
    m_ = mosquitto_new(nullptr, true, this);
    mosquitto_subscribe_callback_set(m_, [](mosquitto*, void* self, int, int, const int*) {
      auto* s = static_cast<TestSubscriber*>(self);
      std::lock_guard lock(s->mu_);
      s->subscribed_ = true;
      s->cv_.notify_all();
    });
    mosquitto_message_callback_set(m_, [](mosquitto*, void* self, const mosquitto_message* msg) {
      auto* s = static_cast<TestSubscriber*>(self);
      std::lock_guard lock(s->mu_);
      s->messages_.push_back(
          Message{msg->topic, std::string(static_cast<const char*>(msg->payload), msg->payloadlen),
                  msg->qos, msg->retain});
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
