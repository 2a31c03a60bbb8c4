#include "service/init/mqtt/connection.h"

#include <fmt/format.h>
#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <sys/epoll.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <utility>

#include "service/init/mqtt/reason_text.h"

namespace ostrel::init::mqtt {

MqttConnection::MqttConnection(std::string display_url, LostHandler onLost,
                               std::chrono::seconds keepAlive, std::chrono::seconds silenceLimit,
                               int protocolVersion, std::shared_ptr<NetworkLoop> loop)
    : display_url_(std::move(display_url)),
      on_lost_(std::move(onLost)),
      keep_alive_(keepAlive),
      silence_limit_(silenceLimit),
      protocol_version_(protocolVersion),
      loop_(std::move(loop)) {}

MqttConnection::~MqttConnection() {
  // No loop task or publisher holds the connection any more, so the calls below are the only ones
  // on it.
  util::sync::MutexLock io(io_mu_);
  Retire();
  if (m_ == nullptr) return;
  bool open = false;
  {
    util::sync::MutexLock lock(mu_);
    open = state_ == State::kOpen && !socket_closed_;
    closing_ = true;
  }
  if (open && mosquitto_disconnect(m_) == MOSQ_ERR_SUCCESS) {
    mosquitto_loop_write(m_, 1);  // DISCONNECT, as far as the socket takes it now
  }
  mosquitto_destroy(m_);
}

void MqttConnection::OnLoop(std::function<void(MqttConnection&)> step) {
  loop_->Post([weak = weak_from_this(), step = std::move(step)] {
    if (auto c = weak.lock()) {
      util::sync::MutexLock io(c->io_mu_);
      step(*c);
    }
  });
}

void MqttConnection::Attach() {
  token_ = loop_->Add(weak_from_this());
  last_heard_ = last_in_ = last_out_ = std::chrono::steady_clock::now();
  AfterCall(MOSQ_ERR_SUCCESS, 0);
}

bool MqttConnection::IsOpen() const {
  util::sync::MutexLock lock(mu_);
  return state_ == State::kOpen;
}

bool MqttConnection::IsLost() const {
  util::sync::MutexLock lock(mu_);
  return lost_;
}

std::chrono::steady_clock::time_point MqttConnection::OpenedAt() const {
  util::sync::MutexLock lock(mu_);
  return opened_at_;
}

std::optional<int> MqttConnection::BrokerDisconnectReason() const {
  util::sync::MutexLock lock(mu_);
  return broker_disconnect_;
}

Result<int> MqttConnection::Publish(const std::string& topic, int qos, bool retain,
                                    std::string_view payload, const Deadline& deadline,
                                    const PublishProperties& properties) {
  {
    util::sync::MutexLock lock(mu_);
    if (state_ != State::kOpen) return errors::Errorf("connection to {} is not open", display_url_);
  }
  if (deadline.Passed()) return errors::Errorf("not sent: no time left {}", deadline.text);
  if (payload.size() > static_cast<size_t>(INT_MAX)) {
    return errors::Errorf("payload of {} bytes is too large", payload.size());
  }
  mosquitto_property* props = nullptr;
  if (protocol_version_ == MQTT_PROTOCOL_V5 && !properties.empty()) {
    auto list = PropertyList(properties);
    if (!list.ok()) return list.error();
    props = *list;
  }
  auto shared_wait = std::make_shared<PublishWait>();
  {
    util::sync::MutexLock io(io_mu_);
    PublishNow(topic, qos, retain, payload, props, shared_wait);
  }
  mosquitto_property_free_all(&props);
  PublishWait& wait = *shared_wait;

  // A refusal is the broker's answer: the connection stays.
  auto answered = [](const Ack& ack) -> Result<int> {
    if (ack.reason < 0x80) return ack.reason;
    return errors::Errorf("the broker refused the publication: {}",
                          ReasonWithString(ack.reason, ack.text));
  };
  util::sync::MutexLock lock(mu_);
  // wait is shared with the thread that completes it and only touched under mu_.
  if (wait.cv.WaitUntil(mu_, deadline.at, [&wait] { return wait.done; })) {
    if (wait.err) return wait.err;
    return answered(wait.ack);
  }
  lock.Unlock();
  // A broker that leaves a publication unanswered cannot be trusted with the next one.
  const std::string reason = fmt::format(
      "{} {}", qos == 0 ? "not written to the broker" : "no acknowledgement from the broker",
      deadline.text);
  OnLoop([reason](MqttConnection& c) {
    c.io_mu_.AssertHeld();
    c.GiveUp(reason);
  });
  return errors::Error::Message(reason);
}

void MqttConnection::PublishNow(const std::string& topic, int qos, bool retain,
                                std::string_view payload, const mosquitto_property* props,
                                const std::shared_ptr<PublishWait>& wait) {
  {
    util::sync::MutexLock lock(mu_);
    if (state_ != State::kOpen || token_ == 0) {
      return Complete(
          *wait,
          errors::Errorf("connection to {} closed before the publication completed", display_url_),
          {});
    }
  }
  int mid = 0;
  // Not under mu_: libmosquitto's callbacks take it.
  const int rc = mosquitto_publish_v5(m_, &mid, topic.c_str(), static_cast<int>(payload.size()),
                                      payload.data(), qos, retain, props);
  const int saved = errno;
  {
    util::sync::MutexLock lock(mu_);
    if (rc != MOSQ_ERR_SUCCESS) {
      // A refused publication leaves the connection as it was.
      return Complete(*wait, errors::Error::Message(ResultText(rc, saved)), {});
    }
    pending_[mid] = wait;
  }
  // Queued: written here as far as the socket takes it (QoS 0 completes the wait on the way).
  const int written = mosquitto_loop_write(m_, 1);
  const int write_errno = errno;
  last_out_ = std::chrono::steady_clock::now();
  if (written != MOSQ_ERR_SUCCESS || mosquitto_want_write(m_)) {
    // The loop finishes the write, or tells the loss (libmosquitto has closed the socket).
    OnLoop([written, write_errno](MqttConnection& c) {
      c.io_mu_.AssertHeld();
      c.AfterCall(written, write_errno);
    });
  }
}

void MqttConnection::Complete(PublishWait& wait, Error err, Ack ack) {
  wait.done = true;
  wait.err = std::move(err);
  wait.ack = std::move(ack);
  wait.cv.NotifyOne();
}

void MqttConnection::GiveUp(const std::string& reason) {
  End(MOSQ_ERR_TIMEOUT, reason);
  Retire();
}

void MqttConnection::Disconnect(std::chrono::milliseconds quiesce) {
  bool was_open = false;
  {
    util::sync::MutexLock lock(mu_);
    if (closing_) return;
    closing_ = true;
    was_open = state_ == State::kOpen && !socket_closed_;
    state_ = State::kClosed;
    FailPending(errors::Errorf("connection to {} was closed", display_url_));
  }
  if (!was_open) return;  // the destructor closes the socket
  OnLoop([](MqttConnection& c) {
    c.io_mu_.AssertHeld();
    c.DisconnectOnLoop();
  });
  if (loop_->OnLoopThread()) return;
  util::sync::MutexLock lock(mu_);
  cv_.WaitFor(mu_, quiesce, [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return socket_closed_; });
}

void MqttConnection::DisconnectOnLoop() {
  if (token_ == 0) return;  // closed meanwhile
  // Queues DISCONNECT; writing it closes the socket.
  const int rc = mosquitto_disconnect(m_);
  AfterCall(rc == MOSQ_ERR_NO_CONN ? MOSQ_ERR_SUCCESS : rc, errno);
}

void MqttConnection::OnReady(uint32_t events) {
  util::sync::MutexLock io(io_mu_);
  const int fd = mosquitto_socket(m_);
  if (fd < 0 || fd != watched_fd_) return AfterCall(MOSQ_ERR_SUCCESS, 0);
  const bool readable = (events & EPOLLIN) != 0;
  const bool writable = (events & EPOLLOUT) != 0;
  if (readable) last_heard_ = std::chrono::steady_clock::now();
  int rc = MOSQ_ERR_SUCCESS;
  // While connecting, the read call also drives a TLS handshake that waits to write.
  if (readable || (events & (EPOLLHUP | EPOLLERR)) != 0 || (writable && !IsOpen())) {
    rc = mosquitto_loop_read(m_, 1);
  }
  // AfterCall writes what is queued.
  AfterCall(rc, errno);
}

void MqttConnection::OnTimer() {
  util::sync::MutexLock io(io_mu_);
  timer_armed_ = false;
  if (token_ == 0 || !IsOpen()) return;
  const auto now = std::chrono::steady_clock::now();
  // libmosquitto pings after one keep-alive without a packet, but only gives up after another
  // whole keep-alive without the answer: the broker's silence is timed here.
  if (now - last_heard_ > silence_limit_) return AfterCall(MOSQ_ERR_KEEPALIVE, 0);
  if (now >= std::min(last_in_, last_out_) + keep_alive_) {
    const int rc = mosquitto_loop_misc(m_);  // queues the ping
    // It pinged: its own times start again now, as the ones kept here do.
    last_in_ = last_out_ = now;
    AfterCall(rc, errno);
  }
  if (token_ != 0) ScheduleKeepAlive();
}

void MqttConnection::ScheduleKeepAlive() {
  // Both times only move later, so a check that comes early just asks again.
  const auto due = std::min(std::min(last_in_, last_out_) + keep_alive_,
                            last_heard_ + silence_limit_ + std::chrono::milliseconds(1));
  loop_->Schedule(token_, due);
  timer_armed_ = true;
}

void MqttConnection::AfterCall(int rc, int saved_errno) {
  if (token_ == 0) return;  // not served by the loop any more
  if (rc == MOSQ_ERR_SUCCESS && mosquitto_socket(m_) >= 0 && mosquitto_want_write(m_)) {
    rc = mosquitto_loop_write(m_, 1);
    saved_errno = errno;
  }
  const auto now = std::chrono::steady_clock::now();
  last_in_ = std::max(last_in_, now);
  last_out_ = std::max(last_out_, now);
  if (rc != MOSQ_ERR_SUCCESS) {
    // libmosquitto has closed the socket and told OnDisconnect, except when a TLS handshake
    // failed (then only its log line said why) or the broker's silence was timed here.
    Closed(rc, saved_errno);
  }
  bool ended = false;
  bool open = false;
  {
    util::sync::MutexLock lock(mu_);
    ended = socket_closed_;
    open = state_ == State::kOpen;
  }
  const int fd = mosquitto_socket(m_);
  if (ended || fd < 0) return Retire();
  if (fd != watched_fd_) loop_->Unwatch(watched_fd_);
  if (!loop_->Watch(token_, fd, mosquitto_want_write(m_))) {
    Closed(MOSQ_ERR_ERRNO, errno);
    return Retire();
  }
  watched_fd_ = fd;
  if (open && !timer_armed_) ScheduleKeepAlive();
}

void MqttConnection::Retire() {
  if (token_ == 0) return;
  // Before libmosquitto closes the socket (here, or in mosquitto_destroy), if it has not yet; a
  // socket it has closed already left the epoll set with it, and its number may name a new one.
  if (mosquitto_socket(m_) >= 0) loop_->Unwatch(watched_fd_);
  watched_fd_ = -1;
  loop_->Forget(token_);
  token_ = 0;
}

void MqttConnection::FailPending(const Error& err) {
  for (auto& [mid, wait] : pending_) Complete(*wait, err, {});
  pending_.clear();
}

void MqttConnection::OnDisconnect(mosquitto*, void* self, int rc) {
  static_cast<MqttConnection*>(self)->Closed(rc, errno);
}

void MqttConnection::OnDisconnectV5(mosquitto*, void* self, int rc,
                                    const mosquitto_property* /*props*/) {
  const int saved = errno;
  auto* conn = static_cast<MqttConnection*>(self);
  // libmosquitto hands over the reason code of the broker's DISCONNECT where it would otherwise
  // give its own result: the broker's codes are 0 and 0x80 and above, and only the broker ends an
  // open connection with 0 that this side did not close.
  bool from_broker = false;
  {
    util::sync::MutexLock lock(conn->mu_);
    from_broker = rc >= 0x80 || (rc == 0 && conn->state_ == State::kOpen && !conn->closing_);
    if (from_broker) conn->broker_disconnect_ = rc;
  }
  if (!from_broker) {
    conn->Closed(rc, saved);
    return;
  }
  conn->End(MOSQ_ERR_CONN_LOST, "the broker ended the connection: " + ReasonCodeText(rc));
}

void MqttConnection::Closed(int rc, int saved_errno) {
  End(rc,
      rc == 0 ? "closed before the broker accepted the connection" : ResultText(rc, saved_errno));
}

void MqttConnection::End(int rc, const std::string& reason) {
  bool lost = false;
  Error lost_err;
  {
    util::sync::MutexLock lock(mu_);
    if (socket_closed_) return;  // told already
    socket_closed_ = true;
    if (state_ == State::kConnecting) {
      state_ = State::kFailed;
      if (failure_.empty()) failure_ = reason;
    } else if (state_ == State::kOpen) {
      state_ = State::kClosed;
      if (rc != 0 && !closing_) {
        lost = true;
        lost_ = true;
        lost_err = errors::Error::Message(reason);
      }
    }
    FailPending(lost
                    ? errors::Errorf("connection to {} was lost: {}", display_url_, lost_err.Text())
                    : errors::Errorf("connection to {} was closed", display_url_));
    cv_.NotifyAll();
  }
  if (!lost || !on_lost_) return;
  if (loop_->OnLoopThread()) return on_lost_(*this, lost_err);
  // A publisher's write saw the loss: the handler still runs on the loop's thread.
  loop_->Post([self = shared_from_this(), lost_err] { self->on_lost_(*self, lost_err); });
}

void MqttConnection::OnPublish(mosquitto*, void* self, int mid) {
  static_cast<MqttConnection*>(self)->Published(mid, {});
}

void MqttConnection::OnPublishV5(mosquitto*, void* self, int mid, int reason,
                                 const mosquitto_property* props) {
  static_cast<MqttConnection*>(self)->Published(mid, {reason, ReasonString(props)});
}

void MqttConnection::Published(int mid, Ack ack) {
  util::sync::MutexLock lock(mu_);
  auto it = pending_.find(mid);
  if (it == pending_.end()) return;  // the publication of a waiter that gave up
  Complete(*it->second, {}, std::move(ack));
  pending_.erase(it);
}

}  // namespace ostrel::init::mqtt
