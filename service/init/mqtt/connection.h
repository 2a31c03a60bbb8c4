// MqttConnection: one connection to an MQTT broker over libmosquitto, with its own network thread.
//
// MQTT 3.1.1 or MQTT 5, clean session, keep-alive 60 s unless told otherwise. Connect waits for the
// broker's acceptance and never retries a failed first attempt. Once established, a connection is
// never re-established: when it breaks, the lost handler is told and the network thread stops;
// whoever owns the connection then drops it. Publish waits for the publication to complete (QoS 0:
// written to the socket; QoS 1/2: acknowledged by the broker) and fails if the connection breaks or
// closes meanwhile, or when its deadline passes: a broker that leaves a publication unanswered is
// taken for lost, like one that stays silent past the keep-alive's ping. Under MQTT 5 the broker's
// acknowledgement carries a reason: one of 0x80 and above fails the publication.
//
// The network thread is ours, driving libmosquitto's external-loop calls: it waits for the socket
// and reads what the broker sends (acknowledgements, pings, the connection's end) and writes what
// a publisher could not. A publisher writes its own message, so a QoS 0 publication costs no
// thread switch. Every libmosquitto call that touches the socket runs under one lock, so the
// socket (and its TLS session) is never used by two threads at once.
//
// Thread-safety: IsOpen, Publish and Disconnect may be called from any thread. The lost handler
// runs on whichever thread saw the connection break. The destructor stops and joins the network
// thread, so the last owner must never be a libmosquitto callback (the lost handler hands
// connections to another thread instead of dropping them there).
#pragma once

#include <absl/base/thread_annotations.h>
#include <mosquitto.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "service/errors/result.h"
#include "service/util/sync/mutex.h"

namespace ostrel::init::mqtt {

class MqttConnection;

// The end of a wait on a broker, and how the error says so when the broker has not answered by
// then: "within 5s", or "before the stop".
struct Deadline {
  std::chrono::steady_clock::time_point at;
  std::string text;

  // span from now; a span of centuries is cut to one, which the clock can still hold.
  static Deadline Within(std::chrono::nanoseconds span);
  bool Passed() const { return std::chrono::steady_clock::now() >= at; }
};

// The files of a TLS broker's connection; empty ones are not used. caFile adds a private CA to
// the system's roots; certFile and keyFile are the client's certificate and key.
struct TlsFiles {
  std::string caFile{};
  std::string certFile{};
  std::string keyFile{};

  // clang-tidy 14 takes the defaulted comparison for a literal 0.
  auto operator<=>(const TlsFiles&) const = default;  // NOLINT(modernize-use-nullptr)
};

// The text of an MQTT 5 reason code in MQTT 5's words: "not authorized (0x87)".
std::string ReasonCodeText(int code);

// The MQTT 5 properties of one publication; a 3.1.1 connection takes none.
struct PublishProperties {
  std::optional<uint32_t> messageExpiry{};  // seconds
  std::optional<std::string> contentType{};
  std::vector<std::pair<std::string, std::string>> user{};  // in order; names may repeat

  bool empty() const { return !messageExpiry && !contentType && user.empty(); }
};

struct ConnectOptions {
  std::string url;  // as the task gave it; normalized here
  std::string username;
  std::string password;
  std::string clientID;
  Deadline deadline = Deadline::Within(std::chrono::seconds(30));
  // Takes a connection given up on while its network thread may still be resolving the broker's
  // name, to destroy it where the wait does not matter; without it the caller waits.
  std::function<void(std::shared_ptr<MqttConnection>)> abandon = nullptr;
  std::chrono::seconds keepAlive{60};  // libmosquitto takes 5 s to 65535 s
  // How long the broker may stay silent after the keep-alive's ping before the connection is
  // taken for lost.
  std::chrono::seconds pingTimeout{10};
  TlsFiles tls{};           // for TLS schemes only
  std::string alpn{};       // the TLS ALPN protocol; empty: none sent
  int protocolVersion = 4;  // 4 (MQTT 3.1.1) or 5
};

class MqttConnection {
 public:
  // Called when an established connection breaks, on the thread that saw it break.
  using LostHandler = std::function<void(MqttConnection& conn, const Error& err)>;
  // Connects and waits until the broker accepts or the attempt fails or times out.
  static Result<std::shared_ptr<MqttConnection>> Connect(const ConnectOptions& options,
                                                         LostHandler onLost);

  MqttConnection(const MqttConnection&) = delete;
  MqttConnection& operator=(const MqttConnection&) = delete;
  ~MqttConnection();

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
  // just stops. The network thread ends and is joined by the destructor.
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
  // One per waiting publication, so a completion wakes only its own publisher.
  struct PublishWait {
    util::sync::CondVar cv;
    bool done = false;
    Error err;
    Ack ack;
  };

  MqttConnection(std::string display_url, LostHandler onLost, std::chrono::seconds silenceLimit,
                 int protocolVersion);

  // On the network thread: resolves the broker's name and starts connecting; false on failure.
  bool StartConnect(const std::string& host, int port, int keepAlive) ABSL_LOCKS_EXCLUDED(mu_);
  // The network thread: waits for the socket or a wake-up, then reads, writes and keeps alive.
  void RunNetwork();
  // Writes what is queued, as far as the socket takes it now; the network thread writes the rest.
  void FlushOutgoing();
  void Wake();
  // The socket's end: told by libmosquitto's callback, or by the network thread when libmosquitto
  // gives up without one (a failed TLS handshake) or the broker stays silent too long.
  void Closed(int rc, int saved_errno);
  // The connection's end for reason: a failed attempt, or the loss of an established connection
  // (lost handler told). rc 0 is an end asked for.
  void End(int rc, const std::string& reason) ABSL_LOCKS_EXCLUDED(mu_);

  // The 3.1.1 callbacks, and the MQTT 5 ones that also carry reason codes and properties.
  static void OnConnect(mosquitto* m, void* self, int rc);
  static void OnConnectV5(mosquitto* m, void* self, int rc, int flags,
                          const mosquitto_property* props);
  static void OnDisconnect(mosquitto* m, void* self, int rc);
  static void OnDisconnectV5(mosquitto* m, void* self, int rc, const mosquitto_property* props);
  static void OnPublish(mosquitto* m, void* self, int mid);
  static void OnPublishV5(mosquitto* m, void* self, int mid, int reason,
                          const mosquitto_property* props);
  static void OnLog(mosquitto* m, void* self, int level, const char* text);
  // The broker's CONNACK: accepted when rc is 0, else refused for refusal.
  void Connected(mosquitto* m, int rc, const std::string& refusal) ABSL_LOCKS_EXCLUDED(mu_);
  void Published(int mid, Ack ack) ABSL_LOCKS_EXCLUDED(mu_);
  void FailPending(const Error& err) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  const std::string display_url_;
  const LostHandler on_lost_;
  // How long the broker may stay silent once connected: the keep-alive and the ping time-out.
  const std::chrono::seconds silence_limit_;
  const int protocol_version_;
  mosquitto* m_ = nullptr;
  int wake_fd_ = -1;  // eventfd that ends the network thread's wait
  std::thread network_;
  std::atomic<bool> stop_{false};
  // Held by every libmosquitto call that may touch the socket (mosquitto_publish only queues).
  util::sync::Mutex io_mu_;

  mutable util::sync::Mutex mu_;
  util::sync::CondVar cv_;  // state changes: connect outcome, socket closed
  State state_ ABSL_GUARDED_BY(mu_) = State::kConnecting;
  std::chrono::steady_clock::time_point opened_at_ ABSL_GUARDED_BY(mu_){};
  bool lost_ ABSL_GUARDED_BY(mu_) = false;
  bool closing_ ABSL_GUARDED_BY(mu_) = false;
  bool socket_closed_ ABSL_GUARDED_BY(mu_) = false;
  std::optional<int> broker_disconnect_ ABSL_GUARDED_BY(mu_);
  std::string failure_ ABSL_GUARDED_BY(mu_);                  // why the first attempt failed
  std::map<int, PublishWait*> pending_ ABSL_GUARDED_BY(mu_);  // by message id
  // Completions that came before their waiter.
  std::map<int, Ack> completed_early_ ABSL_GUARDED_BY(mu_);
};

// mosquitto_lib_init, once per process.
void InitMosquittoLib();

}  // namespace ostrel::init::mqtt
