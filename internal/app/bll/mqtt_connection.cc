#include "internal/app/bll/mqtt_connection.h"

#include <mosquitto.h>
#include <openssl/x509.h>

#include <cerrno>
#include <climits>
#include <system_error>
#include <utility>

#include "internal/app/bll/mqtt_url.h"

namespace ostrel::bll {
namespace {

constexpr int kKeepAliveSeconds = 60;

// The text of a libmosquitto result; errno matters only for MOSQ_ERR_ERRNO and must be read by
// the caller right after the failing call.
std::string ReasonText(int rc, int saved_errno) {
  if (rc == MOSQ_ERR_ERRNO) return std::system_category().message(saved_errno);
  return mosquitto_strerror(rc);
}

std::string SpanText(std::chrono::nanoseconds d) {
  if (d % std::chrono::seconds(1) == std::chrono::nanoseconds::zero()) {
    return fmt::format("{}s", std::chrono::duration_cast<std::chrono::seconds>(d).count());
  }
  return fmt::format("{}ms", std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace

void InitMosquittoLib() {
  static std::once_flag once;
  std::call_once(once, [] { mosquitto_lib_init(); });
}

MqttConnection::MqttConnection(std::string display_url, LostHandler onLost)
    : display_url_(std::move(display_url)), on_lost_(std::move(onLost)) {}

MqttConnection::~MqttConnection() {
  if (m_ == nullptr) return;
  if (loop_started_) {
    // Marks the client as disconnecting, so its network thread ends instead of reconnecting.
    mosquitto_disconnect(m_);
    mosquitto_loop_stop(m_, false);
  }
  mosquitto_destroy(m_);
}

Result<std::shared_ptr<MqttConnection>> MqttConnection::Connect(const ConnectOptions& options,
                                                                LostHandler onLost,
                                                                const Disposer& dispose) {
  InitMosquittoLib();
  const std::string shown = MaskURL(options.url);
  auto addr = ParseBrokerURL(NormalizeBrokerURL(options.url));
  if (!addr.ok()) return addr.error();

  std::shared_ptr<MqttConnection> conn(new MqttConnection(shown, std::move(onLost)));
  conn->m_ = mosquitto_new(options.clientID.c_str(), true, conn.get());
  if (conn->m_ == nullptr) {
    return errors::Errorf("connect {}: cannot make a client: {}", shown,
                          std::system_category().message(errno));
  }
  mosquitto* m = conn->m_;
  mosquitto_int_option(m, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);

  // Credentials written in the URL win over the task's own.
  const std::string user = addr->username.value_or(options.username);
  const std::string pass = addr->password.value_or(options.password);
  if (!user.empty()) {
    if (int rc = mosquitto_username_pw_set(m, user.c_str(), pass.empty() ? nullptr : pass.c_str());
        rc != MOSQ_ERR_SUCCESS) {
      return errors::Errorf("connect {}: {}", shown, ReasonText(rc, errno));
    }
  }
  mosquitto_reconnect_delay_set(m, 1, 600, true);
  mosquitto_connect_callback_set(m, &MqttConnection::OnConnect);
  mosquitto_disconnect_callback_set(m, &MqttConnection::OnDisconnect);
  mosquitto_publish_callback_set(m, &MqttConnection::OnPublish);
  mosquitto_log_callback_set(m, &MqttConnection::OnLog);

  if (addr->tls) {
    // The system's trust store with peer and host name checks (libmosquitto's defaults).
    mosquitto_int_option(m, MOSQ_OPT_TLS_USE_OS_CERTS, 1);
    if (int rc =
            mosquitto_tls_set(m, nullptr, X509_get_default_cert_dir(), nullptr, nullptr, nullptr);
        rc != MOSQ_ERR_SUCCESS) {
      return errors::Errorf("connect {}: TLS set-up: {}", shown, ReasonText(rc, errno));
    }
  }

  if (int rc = mosquitto_connect_async(m, addr->host.c_str(), addr->port, kKeepAliveSeconds);
      rc != MOSQ_ERR_SUCCESS) {
    const int saved = errno;
    std::lock_guard lock(conn->mu_);  // a TLS handshake done in this call logged its reason
    return errors::Errorf("connect {}: {}", shown,
                          conn->failure_.empty() ? ReasonText(rc, saved) : conn->failure_);
  }
  if (int rc = mosquitto_loop_start(m); rc != MOSQ_ERR_SUCCESS) {
    const int saved = errno;
    return errors::Errorf("connect {}: cannot start the network thread: {}", shown,
                          ReasonText(rc, saved));
  }
  conn->loop_started_ = true;

  // Bounded so that a time-out of centuries cannot overflow the clock.
  const auto timeout =
      std::min<std::chrono::nanoseconds>(options.timeout, std::chrono::hours(24 * 366 * 100));
  std::unique_lock lock(conn->mu_);
  conn->cv_.wait_until(lock, std::chrono::steady_clock::now() + timeout,
                       [&] { return conn->state_ != State::kConnecting; });
  if (conn->state_ == State::kOpen) return conn;

  Error err = conn->state_ == State::kFailed
                  ? errors::Errorf("connect {}: {}", shown, conn->failure_)
                  : errors::Errorf("connect {}: no answer from the broker within {}", shown,
                                   SpanText(options.timeout));
  conn->state_ = State::kClosed;
  conn->closing_ = true;
  lock.unlock();
  if (dispose) dispose(std::move(conn));
  return err;
}

bool MqttConnection::IsOpen() const {
  std::lock_guard lock(mu_);
  return state_ == State::kOpen;
}

bool MqttConnection::IsLost() const {
  std::lock_guard lock(mu_);
  return lost_;
}

Error MqttConnection::Publish(const std::string& topic, int qos, std::string_view payload) {
  {
    std::lock_guard lock(mu_);
    if (state_ != State::kOpen) return errors::Errorf("connection to {} is not open", display_url_);
  }
  if (payload.size() > static_cast<size_t>(INT_MAX)) {
    return errors::Errorf("payload of {} bytes is too large", payload.size());
  }
  int mid = 0;
  // Not under mu_: the network thread takes mu_ in its callbacks.
  const int rc = mosquitto_publish(m_, &mid, topic.c_str(), static_cast<int>(payload.size()),
                                   payload.data(), qos, false);
  if (rc != MOSQ_ERR_SUCCESS) return errors::Error::Message(ReasonText(rc, errno));

  std::unique_lock lock(mu_);
  // The network thread may have finished the publication before its id was known here.
  if (completed_early_.erase(mid) > 0) return {};
  if (state_ != State::kOpen) {
    return errors::Errorf("connection to {} closed before the publication completed", display_url_);
  }
  PublishWait wait;
  pending_[mid] = &wait;
  wait.cv.wait(lock, [&] { return wait.done; });
  return wait.err;
}

void MqttConnection::Disconnect(std::chrono::milliseconds quiesce) {
  bool was_open = false;
  {
    std::lock_guard lock(mu_);
    if (closing_) return;
    closing_ = true;
    was_open = state_ == State::kOpen && !socket_closed_;
    state_ = State::kClosed;
    FailPendingLocked(errors::Errorf("connection to {} was closed", display_url_));
  }
  if (!loop_started_) return;
  const int rc = mosquitto_disconnect(m_);
  if (was_open && rc == MOSQ_ERR_SUCCESS) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, quiesce, [&] { return socket_closed_; });
  }
}

void MqttConnection::FailPendingLocked(const Error& err) {
  for (auto& [mid, wait] : pending_) {
    wait->done = true;
    wait->err = err;
    wait->cv.notify_one();
  }
  pending_.clear();
}

void MqttConnection::OnConnect(mosquitto* m, void* self, int rc) {
  auto* conn = static_cast<MqttConnection*>(self);
  {
    std::lock_guard lock(conn->mu_);
    if (conn->state_ != State::kConnecting) return;  // given up on, or closed
    if (rc == 0) {
      conn->state_ = State::kOpen;
    } else {
      conn->state_ = State::kFailed;
      conn->failure_ = mosquitto_connack_string(rc);
    }
    conn->cv_.notify_all();
  }
  // A refused first attempt is not retried.
  if (rc != 0) mosquitto_disconnect(m);
  // The log line is only needed while connecting; with a log callback set, libmosquitto formats a
  // line for every packet it sends or receives.
  if (rc == 0) mosquitto_log_callback_set(m, nullptr);
}

void MqttConnection::OnDisconnect(mosquitto* m, void* self, int rc) {
  const int saved = errno;
  auto* conn = static_cast<MqttConnection*>(self);
  bool lost = false;
  Error lost_err;
  {
    std::lock_guard lock(conn->mu_);
    conn->socket_closed_ = true;
    if (conn->state_ == State::kConnecting) {
      conn->state_ = State::kFailed;
      conn->failure_ =
          rc == 0 ? "closed before the broker accepted the connection" : ReasonText(rc, saved);
    } else if (conn->state_ == State::kOpen) {
      conn->state_ = State::kClosed;
      if (rc != 0 && !conn->closing_) {
        lost = true;
        conn->lost_ = true;
        lost_err = errors::Error::Message(ReasonText(rc, saved));
      }
    }
    conn->FailPendingLocked(
        lost ? errors::Errorf("connection to {} was lost: {}", conn->display_url_, lost_err.Text())
             : errors::Errorf("connection to {} was closed", conn->display_url_));
    conn->cv_.notify_all();
  }
  // Never reconnect: a broken connection is replaced by a new one from the pool. This only marks
  // the client as disconnecting (its socket is closed already), so the network thread ends.
  mosquitto_disconnect(m);
  if (lost && conn->on_lost_) conn->on_lost_(*conn, lost_err);
}

void MqttConnection::OnLog(mosquitto*, void* self, int level, const char* text) {
  // A failed TLS handshake ends the network thread with no callback but this log line; without
  // it the first attempt would only end at its time-out.
  if (level != MOSQ_LOG_ERR || text == nullptr) return;
  auto* conn = static_cast<MqttConnection*>(self);
  std::lock_guard lock(conn->mu_);
  if (conn->state_ != State::kConnecting) return;
  conn->state_ = State::kFailed;
  conn->failure_ = text;
  conn->cv_.notify_all();
}

void MqttConnection::OnPublish(mosquitto*, void* self, int mid) {
  auto* conn = static_cast<MqttConnection*>(self);
  std::lock_guard lock(conn->mu_);
  auto it = conn->pending_.find(mid);
  if (it == conn->pending_.end()) {
    conn->completed_early_.insert(mid);
    return;
  }
  it->second->done = true;
  it->second->cv.notify_one();
  conn->pending_.erase(it);
}

}  // namespace ostrel::bll
