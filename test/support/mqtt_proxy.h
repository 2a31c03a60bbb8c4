// MqttProxy: a loopback TCP proxy in front of a real MQTT broker that can misbehave on purpose:
// it can swallow the PUBACK packets the broker sends, or reset every client connection (RST). It
// can also give the broker's closes a reason: the MQTT 5 DISCONNECT that newer brokers send and
// Debian's mosquitto 2.0.11 does not (a session taken over: mosquitto 2.0.15 and later).
// Everything else passes through unchanged, so clients see the real broker otherwise.
//
// Thread-safety: the setters and read-outs may be called from any thread. One thread of its own
// forwards the bytes; the destructor stops and joins it and closes every socket.
#pragma once

#include <atomic>
#include <string>
#include <thread>

namespace ostrel::testing {

class MqttProxy {
 public:
  explicit MqttProxy(int upstream_port);
  ~MqttProxy();
  MqttProxy(const MqttProxy&) = delete;
  MqttProxy& operator=(const MqttProxy&) = delete;

  // Listens on a free 127.0.0.1 port; false when it cannot.
  bool Start();
  // Drops every PUBACK from the broker from now on (true) or passes them again (false).
  void SwallowPubacks(bool on) { swallow_pubacks_ = on; }
  // Closes every client connection with a reset, as a crashed peer's host would.
  void ResetClients() { reset_clients_ = true; }
  // From now on, when the broker closes a connection, first sends the client an MQTT 5
  // DISCONNECT with reasonCode (0: no longer).
  void AnnounceCloses(int reasonCode) { announce_closes_ = reasonCode; }
  // How many PUBACK packets were dropped so far.
  int swallowed() const { return swallowed_; }

  int port() const { return port_; }
  std::string url() const;  // "tcp://127.0.0.1:<port>"

 private:
  void Run();

  const int upstream_port_;
  int port_ = 0;
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  std::atomic<bool> swallow_pubacks_{false};
  std::atomic<bool> reset_clients_{false};
  std::atomic<int> announce_closes_{0};
  std::atomic<int> swallowed_{0};
  std::thread thread_;
};

}  // namespace ostrel::testing
