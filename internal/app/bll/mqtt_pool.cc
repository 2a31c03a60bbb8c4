/*
 * Hands out pooled broker connections and takes them back when they break, sit idle or the pool
 * ends. Acquire returns the stored connection, or lets one caller run its connector with mu_
 * released while others for that key wait on the shared attempt. OnLost, Sweep and the destructor
 * take connections out of the maps under mu_ and disconnect them only after releasing it, since a
 * disconnect can block and lost handlers need mu_. OnLost goes through Dispose, whose queue has
 * its own lock, dispose_mu_; no method holds both locks at once.
 */
#include "internal/app/bll/mqtt_pool.h"

#include <mqtt_protocol.h>
#include <openssl/evp.h>

#include <array>
#include <utility>

#include "service/logger/logger.h"
#include "service/logger/mask.h"
#include "service/util/text/hex.h"
#include "service/util/text/url.h"

namespace ostrel::app::bll {

std::string Sha256Hex(std::string_view data) {
  // Fetched once: given EVP_sha256(), every digest would look the algorithm up in the providers
  // again, which costs more than hashing a password.
  static const EVP_MD* const kSha256 = [] {
    // The fetched object is kept for the life of the process, so it is not freed; a failed fetch
    // falls back to EVP_sha256().
    const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return fetched != nullptr ? fetched : EVP_sha256();
  }();
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md.data(), &len, kSha256, nullptr);
  // SHA-256 fills 32 of the buffer's bytes; len cuts off the rest, which gives 64 hex digits.
  return util::text::HexBytes({md.data(), len});
}

PoolKey MakePoolKey(const std::string& url, const std::string& username,
                    const std::string& password, const std::string& clientID,
                    const init::mqtt::TlsFiles& tls, int protocolVersion,
                    const std::vector<std::string>& secrets) {
  // Filled by position in the order PoolKey declares its fields: most are strings, so a swapped
  // pair would still compile and quietly change which jobs share a connection.
  return PoolKey{url,
                 username,
                 Sha256Hex(password),
                 clientID,
                 tls,
                 protocolVersion,
                 logger::MaskValues(util::text::MaskURL(url), secrets),
                 logger::MaskValues(clientID, secrets)};
}

MqttPool::MqttPool(const util::clock::Clock& clock) : clock_(clock) {
  // Started in the body, when the mutex, condition variable and queue that the loop uses have all
  // been constructed.
  disposer_ = std::thread([this] { DisposeLoop(); });
}

MqttPool::~MqttPool() {
  std::vector<std::shared_ptr<init::mqtt::MqttConnection>> held;
  {
    util::sync::MutexLock lock(mu_);
    closed_ = true;  // lost handlers that still come leave the maps alone
    for (auto& [key, slot] : mqttClients) {
      if (slot->conn) held.push_back(std::move(slot->conn));
    }
    mqttClients.clear();
    mqttIdleTime.clear();
  }
  for (auto& conn : held) conn->Disconnect(kQuiesce);
  held.clear();
  {
    util::sync::MutexLock lock(dispose_mu_);
    // Set under dispose_mu_, so the loop cannot miss it between testing its condition and going to
    // sleep. The join then waits until the queue is drained.
    dispose_stop_ = true;
  }
  dispose_cv_.NotifyAll();
  disposer_.join();
}

Result<std::shared_ptr<init::mqtt::MqttConnection>> MqttPool::Acquire(
    const PoolKey& key, uint64_t idleSeconds, const init::mqtt::Deadline& deadline,
    const Connector& connect) {
  util::sync::MutexLock lock(mu_);
  auto& s = mqttClients[key];
  if (!s) s = std::make_shared<Slot>();
  if (s->conn) {
    mqttIdleTime[key] = app::model::entity::Idle::Since(clock_.Now(), idleSeconds);
    return s->conn;
  }
  // A reference of its own keeps the slot alive while mu_ is released; s points into the map,
  // whose entry may be gone by then.
  const std::shared_ptr<Slot> slot = s;
  // Counts this job in, which keeps EraseSlotIfUnused from dropping the slot. With one connecting
  // job and two waiting, a failed connect leaves the count at 2, and the last waiter to leave
  // erases the slot.
  ++slot->connecting;

  // The waiter holds the attempt itself, because slot->attempt is cleared before it wakes and may
  // already belong to a newer connect.
  if (const std::shared_ptr<Attempt> attempt = slot->attempt) {
    attempt_done_.WaitUntil(mu_, deadline.at, [&] { return attempt->outcome.has_value(); });
    --slot->connecting;
    EraseSlotIfUnused(key);
    if (!attempt->outcome) {
      return errors::Errorf("connect {}: no answer from the broker {}", key.shownURL,
                            deadline.text);
    }
    const auto& outcome = *attempt->outcome;
    // The connection may have been lost or swept before this waiter woke. Renewing then would
    // leave an idle record with no connection behind it.
    if (outcome.ok() && slot->conn == *outcome) {
      mqttIdleTime[key] = app::model::entity::Idle::Since(clock_.Now(), idleSeconds);
    }
    return outcome;
  }

  const auto attempt = std::make_shared<Attempt>();
  slot->attempt = attempt;
  lock.Unlock();
  auto made = connect();
  lock.Lock();
  --slot->connecting;
  // Cleared in the same locked step that sets the outcome: later jobs find either a pooled
  // connection or an empty slot, and after a failure the next one makes a fresh attempt.
  slot->attempt = nullptr;
  attempt->outcome = made;
  attempt_done_.NotifyAll();
  if (!made.ok()) {
    EraseSlotIfUnused(key);
    return made.error();
  }
  // A connection that broke before it got here is handed back unpooled; its job then finds it
  // not open.
  if (!closed_ && !(*made)->IsLost()) {
    slot->conn = *made;
    mqttIdleTime[key] = app::model::entity::Idle::Since(clock_.Now(), idleSeconds);
  } else {
    EraseSlotIfUnused(key);
  }
  return made;
}

// A slot goes only when it has no connection and no job inside Acquire. Erasing it earlier would
// let a new job create a second slot and connect in parallel for the same key.
void MqttPool::EraseSlotIfUnused(const PoolKey& key) {
  auto it = mqttClients.find(key);
  if (it != mqttClients.end() && !it->second->conn && it->second->connecting == 0) {
    mqttClients.erase(it);
  }
}

std::string MqttPool::NoteLoss(const PoolKey& key, const init::mqtt::MqttConnection& conn) {
  if (key.clientID.empty()) return {};  // a random id is nobody else's
  // Keyed by client id alone, so losses on different URLs or with different credentials add up in
  // one streak.
  LossStreak& streak = loss_streaks_[key.clientID];
  const std::string& url = key.shownURL;
  if (conn.BrokerDisconnectReason() == MQTT_RC_SESSION_TAKEN_OVER) {
    // An MQTT 5 broker's word; older brokers (mosquitto before 2.0.15) leave it to the guess.
    if (std::exchange(streak.warned, true)) return {};
    return fmt::format(
        "MQTT client id {} on {} was taken over: another client connected with the same client id",
        key.shownClientID, url);
  }
  const bool quick = std::chrono::steady_clock::now() - conn.OpenedAt() < kQuickLoss;
  // Losses 2, 4 and 1 seconds after opening count 1, 2, 3 and the third one warns; a loss after 10
  // seconds sets the count back to 0. The warned flag stays set, so a later streak is silent.
  streak.quick = quick ? streak.quick + 1 : 0;
  if (streak.warned || streak.quick < kQuickLossesToWarn) return {};
  streak.warned = true;
  return fmt::format(
      "MQTT client id {} on {} was disconnected {} times within {}s of connecting: another client "
      "may be using the same client id",
      key.shownClientID, url, kQuickLossesToWarn, kQuickLoss.count());
}

void MqttPool::OnLost(const PoolKey& key, init::mqtt::MqttConnection& conn, const Error& err,
                      const std::vector<std::string>& secrets) {
  logger::Errorf("{} MQTT Lost Handler错误: {}", key.shownURL,
                 logger::MaskValues(err.Text(), secrets));
  std::shared_ptr<init::mqtt::MqttConnection> removed;
  std::string warning;
  {
    util::sync::MutexLock lock(mu_);
    if (closed_) return;
    warning = NoteLoss(key, conn);
    auto it = mqttClients.find(key);
    // Compares the object, not just the key: a late handler of an old connection must not remove
    // the replacement now stored under the same key.
    if (it != mqttClients.end() && it->second->conn.get() == &conn) {
      removed = std::move(it->second->conn);
      mqttIdleTime.erase(key);
      EraseSlotIfUnused(key);
    }
  }
  if (!warning.empty()) logger::Log(logger::kWarning, warning, {});
  // Runs on the network loop that saw the loss, which must not wait for itself.
  Dispose(std::move(removed));
}

void MqttPool::Dispose(std::shared_ptr<init::mqtt::MqttConnection> conn) {
  if (!conn) return;
  {
    util::sync::MutexLock lock(dispose_mu_);
    dispose_queue_.push_back(std::move(conn));
  }
  dispose_cv_.NotifyOne();
}

void MqttPool::DisposeLoop() {
  util::sync::MutexLock lock(dispose_mu_);
  for (;;) {
    dispose_cv_.Wait(dispose_mu_, [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(dispose_mu_) {
      return dispose_stop_ || !dispose_queue_.empty();
    });
    if (dispose_queue_.empty()) return;  // stopping, and nothing left
    auto conn = std::move(dispose_queue_.front());
    dispose_queue_.pop_front();
    // Released during the disconnect, so that Dispose, called from a network loop, never waits for
    // one to finish.
    lock.Unlock();
    conn->Disconnect(kQuiesce);
    conn.reset();  // the last owner destroys the client
    lock.Lock();
  }
}

void MqttPool::Sweep() {
  std::vector<std::shared_ptr<init::mqtt::MqttConnection>> expired;
  {
    // One step under the lock: a job renewing a record cannot slip between test and removal.
    util::sync::MutexLock lock(mu_);
    const auto now = clock_.Now();
    for (auto it = mqttIdleTime.begin(); it != mqttIdleTime.end();) {
      const auto& [key, idle] = *it;
      logger::Debugf("连接url: {}", key.shownURL);
      if (!idle.Expired(now)) {
        ++it;
        continue;
      }
      logger::Debugf("清理 {}", key.shownURL);
      if (auto slot = mqttClients.find(key); slot != mqttClients.end() && slot->second->conn) {
        // Only moved out here; the disconnects follow after the lock is released, so a sweep of
        // many connections does not stall Acquire.
        expired.push_back(std::move(slot->second->conn));
        EraseSlotIfUnused(key);
      }
      // Comes last, because key refers into this record and is used until here.
      it = mqttIdleTime.erase(it);
    }
  }
  for (auto& conn : expired) conn->Disconnect(kQuiesce);
}

void MqttPool::DisconnectAll() {
  std::vector<std::shared_ptr<init::mqtt::MqttConnection>> pooled;
  {
    util::sync::MutexLock lock(mu_);
    for (const auto& [key, slot] : mqttClients) {
      // Copied, not moved, so the pool still owns the connections. Four of them can take about a
      // second, at 250 ms each.
      if (slot->conn) pooled.push_back(slot->conn);
    }
  }
  for (auto& conn : pooled) conn->Disconnect(kQuiesce);
}

std::shared_ptr<init::mqtt::MqttConnection> MqttPool::Pooled(const PoolKey& key) const {
  util::sync::MutexLock lock(mu_);
  auto it = mqttClients.find(key);
  // Null also for a key whose first connect is still under way, as its slot exists without a
  // connection.
  return it == mqttClients.end() ? nullptr : it->second->conn;
}

std::optional<app::model::entity::Idle> MqttPool::IdleRecord(const PoolKey& key) const {
  util::sync::MutexLock lock(mu_);
  auto it = mqttIdleTime.find(key);
  if (it == mqttIdleTime.end()) return std::nullopt;
  return it->second;
}

size_t MqttPool::Size() const {
  util::sync::MutexLock lock(mu_);
  size_t n = 0;
  for (const auto& [key, slot] : mqttClients) n += slot->conn ? 1 : 0;
  return n;
}

}  // namespace ostrel::app::bll
