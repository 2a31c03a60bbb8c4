// MqttConnection: one connection to an MQTT broker over libmosquitto, served by one of the
// process's network loops. This file and connection.cc hold the session, from the broker's
// acceptance to the connection's end; connect.h says how a connection is made.
//
// MQTT 3.1.1 or MQTT 5, clean session, keep-alive 60 s unless told otherwise. Connect waits for the
// broker's acceptance and never retries a failed first attempt. Once established, a connection is
// never re-established: when it breaks, the lost handler is told and the loop stops serving it;
// whoever owns the connection then drops it. Publish waits for the publication to complete (QoS 0:
// written to the socket; QoS 1/2: acknowledged by the broker) and fails if the connection breaks or
// closes meanwhile, or when its deadline passes: a broker that leaves a publication unanswered is
// taken for lost, like one that stays silent past the keep-alive's ping. Under MQTT 5 the broker's
// acknowledgement carries a reason: one of 0x80 and above fails the publication.
//
// Every libmosquitto call on an established connection is made under the connection's io lock.
// Its loop's thread drives libmosquitto's external-loop calls (read, write, misc) for many
// connections; the keep-alive's ping comes from the loop's timer heap when it is due, not from a
// tick. A publication is queued and written on the publisher's own thread, so a job hands nothing
// to the loop and waits for no thread switch: at QoS 0 it is complete when written, and a QoS 1/2
// acknowledgement is read by the loop. Only what the socket does not take at once is left to the
// loop to write. libmosquitto's wake-up socket pair is closed as soon as the client is made (see
// wake_pair.h): one descriptor a connection.
//
// Thread-safety: IsOpen, Publish and Disconnect may be called from any thread but the loop's. The
// lost handler runs on the loop's thread and must not wait for a loop. The destructor never waits:
// the last owner may drop a connection on any thread.
#pragma once

#include <absl/base/thread_annotations.h>
#include <mosquitto.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "service/errors/result.h"
#include "service/init/mqtt/connect.h"
#include "service/init/mqtt/deadline.h"
#include "service/init/mqtt/network_loop.h"
#include "service/init/mqtt/publish_properties.h"
#include "service/init/mqtt/url.h"
#include "service/util/sync/mutex.h"

namespace ostrel::init::mqtt {

class MqttConnection : public LoopClient, public std::enable_shared_from_this<MqttConnection> {
 public:
  // Called when an established connection breaks, on the loop's thread.
  using LostHandler = std::function<void(MqttConnection& conn, const Error& err)>;
  // Connects and waits until the broker accepts or the attempt fails or times out.
  static Result<std::shared_ptr<MqttConnection>> Connect(const ConnectOptions& options,
                                                         LostHandler onLost);

  MqttConnection(const MqttConnection&) = delete;
  MqttConnection& operator=(const MqttConnection&) = delete;
  ~MqttConnection() override;

  // Connected now; false while connecting, after a loss and after Disconnect.
  bool IsOpen() const ABSL_LOCKS_EXCLUDED(mu_);
  // True once an established connection broke.
  bool IsLost() const ABSL_LOCKS_EXCLUDED(mu_);
  // When the broker accepted the connection; the epoch while it has not.
  std::chrono::steady_clock::time_point OpenedAt() const ABSL_LOCKS_EXCLUDED(mu_);
  // The reason code of the MQTT 5 DISCONNECT with which the broker ended the connection.
  std::optional<int> BrokerDisconnectReason() const ABSL_LOCKS_EXCLUDED(mu_);
  // Publishes payload on topic (retained when retain is set) and waits for completion until
  // deadline; the connection's loss or closing ends the wait with an error. When the deadline
  // passes first, the connection is given up as lost (the lost handler is told); a deadline passed
  // already sends nothing. Returns the broker's MQTT 5 reason code (below 0x80; 0 under 3.1.1
  // and at QoS 0); a refusal (0x80 and above) is an error that names it. properties go out
  // under MQTT 5 only.
  Result<int> Publish(const std::string& topic, int qos, bool retain, std::string_view payload,
                      const Deadline& deadline, const PublishProperties& properties = {})
      ABSL_LOCKS_EXCLUDED(mu_);
  // Sends DISCONNECT and waits at most quiesce for it to go out; a connection that is not open
  // just stops.
  void Disconnect(std::chrono::milliseconds quiesce) ABSL_LOCKS_EXCLUDED(mu_);

  // The task's URL with any password masked.
  const std::string& display_url() const { return display_url_; }

 private:
  enum class State { kConnecting, kOpen, kFailed, kClosed };
  // The broker's answer to a publication: its reason code and reason string (MQTT 5).
  struct Ack {
    int reason = 0;
    std::string text;
  };
  // One per publication, shared by its publisher and the thread that completes it; only touched
  // under mu_.
  struct PublishWait {
    util::sync::CondVar cv;
    bool done = false;
    Error err;
    Ack ack;
  };
  MqttConnection(std::string display_url, LostHandler onLost, std::chrono::seconds keepAlive,
                 std::chrono::seconds silenceLimit, int protocolVersion,
                 std::shared_ptr<NetworkLoop> loop);

  // The connect's steps (connect.cc). A connection for addr on one of the loops, its client set
  // up from options but not connecting yet; shown is the URL as errors show it.
  static Result<std::shared_ptr<MqttConnection>> Make(const ConnectOptions& options,
                                                      const BrokerAddress& addr,
                                                      const std::string& shown, LostHandler onLost);
  // The client's protocol, credentials (none without a user) and callbacks; before it connects.
  Error Configure(const std::string& user, const std::string& pass);
  // Resolves the broker's name (blocking) and starts connecting, then hands the socket to the
  // loop; on the connecting or a resolver thread, while no loop serves the connection yet.
  void StartConnect(const std::string& host, int port) ABSL_LOCKS_EXCLUDED(mu_);
  // Waits until the broker accepts, or the attempt fails or outlasts deadline: then the
  // connection is closed for good and the error says why.
  Error AwaitAcceptance(const Deadline& deadline) ABSL_LOCKS_EXCLUDED(mu_);

  // Runs step on the loop's thread under the io lock (step asserts it), unless the connection has
  // gone by then.
  void OnLoop(std::function<void(MqttConnection&)> step);

  // On the loop's thread.
  void Attach() ABSL_EXCLUSIVE_LOCKS_REQUIRED(io_mu_);
  void OnReady(uint32_t events) override ABSL_LOCKS_EXCLUDED(io_mu_);
  void OnTimer() override ABSL_LOCKS_EXCLUDED(io_mu_);
  void DisconnectOnLoop() ABSL_EXCLUSIVE_LOCKS_REQUIRED(io_mu_);
  // Gives the connection up as lost for reason (a publication left unanswered).
  void GiveUp(const std::string& reason) ABSL_EXCLUSIVE_LOCKS_REQUIRED(io_mu_);
  // After each libmosquitto call: watches the socket for what libmosquitto waits for, or stops
  // watching once it is closed; rc is the call's result (errno read right after it).
  void AfterCall(int rc, int saved_errno) ABSL_EXCLUSIVE_LOCKS_REQUIRED(io_mu_);
  // The time of the next keep-alive check: when libmosquitto is due to ping, or the broker's
  // silence has lasted too long.
  void ScheduleKeepAlive() ABSL_EXCLUSIVE_LOCKS_REQUIRED(io_mu_);
  // Stops being served by the loop; the socket, if still open, goes with the client.
  void Retire() ABSL_EXCLUSIVE_LOCKS_REQUIRED(io_mu_);

  // On the publisher's thread: queues the publication and writes what the socket takes; what is
  // left, and a write that failed, go to the loop. wait is completed here at QoS 0, by the loop
  // at QoS 1/2, or with the error that stopped it.
  void PublishNow(const std::string& topic, int qos, bool retain, std::string_view payload,
                  const mosquitto_property* props, const std::shared_ptr<PublishWait>& wait)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(io_mu_) ABSL_LOCKS_EXCLUDED(mu_);

  // The socket's end: told by libmosquitto's callback, or by the loop when libmosquitto gives up
  // without one (a failed TLS handshake) or the broker stays silent too long.
  void Closed(int rc, int saved_errno);
  // The connection's end for reason: a failed attempt, or the loss of an established connection
  // (lost handler told). rc 0 is an end asked for.
  void End(int rc, const std::string& reason) ABSL_LOCKS_EXCLUDED(mu_);

  // libmosquitto's callbacks: the 3.1.1 ones, and the MQTT 5 ones that also carry reason codes
  // and properties. The connect's are in connect.cc.
  static void OnConnect(mosquitto* m, void* self, int rc);
  static void OnConnectV5(mosquitto* m, void* self, int rc, int flags,
                          const mosquitto_property* props);
  static void OnLog(mosquitto* m, void* self, int level, const char* text);
  static void OnDisconnect(mosquitto* m, void* self, int rc);
  static void OnDisconnectV5(mosquitto* m, void* self, int rc, const mosquitto_property* props);
  static void OnPublish(mosquitto* m, void* self, int mid);
  static void OnPublishV5(mosquitto* m, void* self, int mid, int reason,
                          const mosquitto_property* props);
  // The broker's CONNACK: accepted when rc is 0, else refused for refusal.
  void Connected(mosquitto* m, int rc, const std::string& refusal) ABSL_LOCKS_EXCLUDED(mu_);
  void Published(int mid, Ack ack) ABSL_LOCKS_EXCLUDED(mu_);
  void FailPending(const Error& err) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  static void Complete(PublishWait& wait, Error err, Ack ack);

  const std::string display_url_;
  const LostHandler on_lost_;
  const std::chrono::seconds keep_alive_;
  // How long the broker may stay silent once connected: the keep-alive and the ping time-out.
  const std::chrono::seconds silence_limit_;
  const int protocol_version_;
  const std::shared_ptr<NetworkLoop> loop_;
  mosquitto* m_ = nullptr;

  // Held around every libmosquitto call once the loop serves the connection, by the loop and by
  // a publisher; libmosquitto's callbacks run under it and take mu_.
  util::sync::Mutex io_mu_ ABSL_ACQUIRED_BEFORE(mu_);
  // The loop's view of the connection, also read and moved on by a publisher, and by the
  // destructor, which runs when nothing else holds the connection any more.
  NetworkLoop::Token token_ ABSL_GUARDED_BY(io_mu_) = 0;  // 0: not attached
  int watched_fd_ ABSL_GUARDED_BY(io_mu_) = -1;
  bool timer_armed_ ABSL_GUARDED_BY(io_mu_) = false;
  // The broker's last bytes.
  std::chrono::steady_clock::time_point last_heard_ ABSL_GUARDED_BY(io_mu_){};
  // When libmosquitto last read or wrote: the keep-alive's ping is due one keep-alive after the
  // earlier of the two.
  std::chrono::steady_clock::time_point last_in_ ABSL_GUARDED_BY(io_mu_){};
  std::chrono::steady_clock::time_point last_out_ ABSL_GUARDED_BY(io_mu_){};

  mutable util::sync::Mutex mu_;
  util::sync::CondVar cv_;  // state changes: connect outcome, socket closed
  State state_ ABSL_GUARDED_BY(mu_) = State::kConnecting;
  std::chrono::steady_clock::time_point opened_at_ ABSL_GUARDED_BY(mu_){};
  bool lost_ ABSL_GUARDED_BY(mu_) = false;
  bool closing_ ABSL_GUARDED_BY(mu_) = false;
  bool socket_closed_ ABSL_GUARDED_BY(mu_) = false;
  std::optional<int> broker_disconnect_ ABSL_GUARDED_BY(mu_);
  std::string failure_ ABSL_GUARDED_BY(mu_);  // why the first attempt failed
  std::map<int, std::shared_ptr<PublishWait>> pending_ ABSL_GUARDED_BY(mu_);  // by message id
};

}  // namespace ostrel::init::mqtt
