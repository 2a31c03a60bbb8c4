// MqttPool: the broker connections shared by all jobs (mqttClients) and when each was last used
// (mqttIdleTime), keyed by broker URL, user name, a digest of the password, a fixed client id,
// the TLS files and the protocol version, so a task never publishes over a connection that other
// credentials, another client or another version of MQTT opened.
//
// A fixed client id in use by another client as well loses its session whenever the other one
// connects. An MQTT 5 broker may say so (DISCONNECT "session taken over"); otherwise a client id
// whose connections the broker keeps ending within seconds of accepting them is most likely the
// case. Either way the pool logs one warning per client id.
//
// Thread-safety: all members may be called from any thread. Look-up, connect and store are one
// step per key: jobs for a new key make one connection between them, and jobs that come while it
// is being made share its outcome, a failure too, instead of trying again one after the other.
// Jobs for other keys go on meanwhile. A connection that breaks is removed by its lost handler and
// stopped on the pool's own disposal thread (never on the network loop that told of the loss). The
// pool must outlive every connection it made; its destructor disconnects what it still holds and
// joins its thread.
#pragma once

#include <absl/base/thread_annotations.h>

#include <chrono>
#include <compare>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "internal/app/model/entity/idle.h"
#include "service/errors/result.h"
#include "service/init/mqtt/connection.h"
#include "service/util/clock/clock.h"
#include "service/util/sync/mutex.h"

namespace ostrel::app::bll {

struct PoolKey {
  std::string url;  // exactly as the task gave it
  std::string username;
  std::string passwordDigest;  // SHA-256 of the password, hex
  std::string clientID;        // the task's fixed client id; empty when a random one is made
  init::mqtt::TlsFiles tls{};  // the worker's files for TLS brokers
  int protocolVersion = 4;     // 4 (MQTT 3.1.1) or 5
  // What log lines show of url and clientID: the URL's password and the secrets of the job that
  // made the key masked. Not part of the identity: another job's secrets may mask other parts.
  std::string shownURL;
  std::string shownClientID;

  auto Identity() const {
    return std::tie(url, username, passwordDigest, clientID, tls, protocolVersion);
  }
  friend auto operator<=>(const PoolKey& a, const PoolKey& b) {
    return a.Identity() <=> b.Identity();
  }
  friend bool operator==(const PoolKey& a, const PoolKey& b) {
    return a.Identity() == b.Identity();
  }
};

// secrets: the job's resolved secret values, masked in the key's shown texts.
PoolKey MakePoolKey(const std::string& url, const std::string& username,
                    const std::string& password, const std::string& clientID = "",
                    const init::mqtt::TlsFiles& tls = {}, int protocolVersion = 4,
                    const std::vector<std::string>& secrets = {});

// Lower-case hex SHA-256 of data.
std::string Sha256Hex(std::string_view data);

class MqttPool {
 public:
  using Connector = std::function<Result<std::shared_ptr<init::mqtt::MqttConnection>>()>;

  // How long a deliberate disconnect waits for DISCONNECT to go out.
  static constexpr std::chrono::milliseconds kQuiesce{250};
  // Without the broker's word, a loss this soon after the broker accepted the connection counts
  // as a quick loss; this many quick losses in a row of one fixed client id make the warning.
  static constexpr std::chrono::seconds kQuickLoss{5};
  static constexpr int kQuickLossesToWarn = 3;

  explicit MqttPool(const util::clock::Clock& clock);
  ~MqttPool();
  MqttPool(const MqttPool&) = delete;
  MqttPool& operator=(const MqttPool&) = delete;

  // The pooled connection of key, or a new one from connect, stored for later jobs; on success
  // the key's idle record is renewed for idleSeconds from now. A failed connect stores nothing.
  // While another job connects for key, waits for its outcome until deadline.
  Result<std::shared_ptr<init::mqtt::MqttConnection>> Acquire(const PoolKey& key,
                                                              uint64_t idleSeconds,
                                                              const init::mqtt::Deadline& deadline,
                                                              const Connector& connect)
      ABSL_LOCKS_EXCLUDED(mu_);

  // The lost handler of a connection made for key: logs (and warns of a shared client id) with
  // secrets (the values the connecting job resolved) masked in err, removes the key's entries
  // when they belong to conn, and stops conn on the disposal thread.
  void OnLost(const PoolKey& key, init::mqtt::MqttConnection& conn, const Error& err,
              const std::vector<std::string>& secrets = {}) ABSL_LOCKS_EXCLUDED(mu_);

  // Stops and destroys conn on the disposal thread, where the wait for its DISCONNECT holds up no
  // job and no network loop.
  void Dispose(std::shared_ptr<init::mqtt::MqttConnection> conn) ABSL_LOCKS_EXCLUDED(dispose_mu_);

  // The idle sweep: forgets every key whose idle record has expired, disconnecting its connection.
  void Sweep() ABSL_LOCKS_EXCLUDED(mu_);

  // Shutdown: disconnects every pooled connection in turn (kQuiesce each); entries stay.
  void DisconnectAll() ABSL_LOCKS_EXCLUDED(mu_);

  // Read-outs for tests and diagnostics.
  std::shared_ptr<init::mqtt::MqttConnection> Pooled(const PoolKey& key) const
      ABSL_LOCKS_EXCLUDED(mu_);
  std::optional<app::model::entity::Idle> IdleRecord(const PoolKey& key) const
      ABSL_LOCKS_EXCLUDED(mu_);
  size_t Size() const ABSL_LOCKS_EXCLUDED(mu_);

 private:
  // One connect under way for a key; the jobs that wait for it take its outcome.
  struct Attempt {
    std::optional<Result<std::shared_ptr<init::mqtt::MqttConnection>>> outcome;
  };
  // Lives in mqttClients, so it is only ever touched under mu_ (which the analysis cannot follow
  // into a nested record).
  struct Slot {
    std::shared_ptr<init::mqtt::MqttConnection> conn;
    std::shared_ptr<Attempt> attempt;  // the connect under way
    int connecting = 0;                // jobs inside Acquire for this key
  };

  void EraseSlotIfUnused(const PoolKey& key) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Counts a loss of key's connection; the warning when it is the one to warn of, else empty.
  std::string NoteLoss(const PoolKey& key, const init::mqtt::MqttConnection& conn)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void DisposeLoop() ABSL_LOCKS_EXCLUDED(dispose_mu_);

  const util::clock::Clock& clock_;
  mutable util::sync::Mutex mu_;
  util::sync::CondVar attempt_done_;  // an attempt has its outcome
  std::map<PoolKey, std::shared_ptr<Slot>> mqttClients ABSL_GUARDED_BY(mu_);
  std::map<PoolKey, app::model::entity::Idle> mqttIdleTime ABSL_GUARDED_BY(mu_);
  bool closed_ ABSL_GUARDED_BY(mu_) = false;
  // Quick losses in a row per fixed client id, and whether its warning was given.
  struct LossStreak {
    int quick = 0;
    bool warned = false;
  };
  std::map<std::string, LossStreak> loss_streaks_ ABSL_GUARDED_BY(mu_);

  util::sync::Mutex dispose_mu_;
  util::sync::CondVar dispose_cv_;
  std::deque<std::shared_ptr<init::mqtt::MqttConnection>> dispose_queue_
      ABSL_GUARDED_BY(dispose_mu_);
  bool dispose_stop_ ABSL_GUARDED_BY(dispose_mu_) = false;
  std::thread disposer_;
};

}  // namespace ostrel::app::bll
