// MqttConnection's connect: from the task's URL to the broker's CONNACK.
#include "service/init/mqtt/connect.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <system_error>
#include <utility>

#include "service/init/mqtt/connection.h"
#include "service/init/mqtt/reason_text.h"
#include "service/init/mqtt/rules.h"
#include "service/init/mqtt/wake_pair.h"
#include "service/util/text/url.h"

namespace ostrel::init::mqtt {
namespace {

// A numeric IPv4 or IPv6 address, which needs no name server.
bool IsAddress(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, host.c_str(), buf) == 1 ||
         ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

Error CheckTlsFiles(const TlsFiles& tls) {
  if (tls.certFile.empty() != tls.keyFile.empty()) {
    return errors::Error::Message("a client certificate needs both its certificate and key file");
  }
  for (const std::string* path : {&tls.caFile, &tls.certFile, &tls.keyFile}) {
    if (!path->empty() && ::access(path->c_str(), R_OK) != 0) {
      return errors::Errorf("cannot read {}: {}", *path, std::system_category().message(errno));
    }
  }
  return {};
}

// The system's trust store with peer and host name checks (libmosquitto's defaults), plus the
// configured CA, client certificate and ALPN protocol.
Error SetUpTls(mosquitto* m, const ConnectOptions& options) {
  // libmosquitto refuses an unreadable file without saying which.
  if (Error err = CheckTlsFiles(options.tls)) return errors::Errorf("TLS set-up: {}", err.Text());
  mosquitto_int_option(m, MOSQ_OPT_TLS_USE_OS_CERTS, 1);
  auto file = [](const std::string& path) { return path.empty() ? nullptr : path.c_str(); };
  if (int rc = mosquitto_tls_set(m, file(options.tls.caFile), X509_get_default_cert_dir(),
                                 file(options.tls.certFile), file(options.tls.keyFile), nullptr);
      rc != MOSQ_ERR_SUCCESS) {
    return errors::Errorf("TLS set-up: {}", ResultText(rc, errno));
  }
  if (!options.alpn.empty()) {
    if (int rc = mosquitto_string_option(m, MOSQ_OPT_TLS_ALPN, options.alpn.c_str());
        rc != MOSQ_ERR_SUCCESS) {
      return errors::Errorf("TLS ALPN: {}", ResultText(rc, errno));
    }
  }
  return {};
}

}  // namespace

void InitMosquittoLib() {
  static std::once_flag once;
  std::call_once(once, [] { mosquitto_lib_init(); });
}

Result<std::shared_ptr<MqttConnection>> MqttConnection::Connect(const ConnectOptions& options,
                                                                LostHandler onLost) {
  InitMosquittoLib();
  const std::string shown = util::text::MaskURL(options.url);
  auto addr = ParseBrokerURL(NormalizeBrokerURL(options.url));
  if (!addr.ok()) return addr.error();
  auto made = Make(options, *addr, shown, std::move(onLost));
  if (!made.ok()) return errors::Errorf("connect {}: {}", shown, made.error().Text());
  std::shared_ptr<MqttConnection> conn = std::move(*made);

  if (options.deadline.Passed()) {
    return errors::Errorf("connect {}: no time left {}", shown, options.deadline.text);
  }
  if (addr->port == 0 || IsAddress(addr->host)) {
    conn->StartConnect(addr->host, addr->port);  // no name server to wait for
  } else {
    // The lookup may outlast the wait below; the resolver's task keeps the connection until then.
    NetworkPool::Default().Resolve(
        [conn, host = addr->host, port = addr->port] { conn->StartConnect(host, port); });
  }
  if (Error err = conn->AwaitAcceptance(options.deadline)) {
    return errors::Errorf("connect {}: {}", shown, err.Text());
  }
  return conn;
}

Result<std::shared_ptr<MqttConnection>> MqttConnection::Make(const ConnectOptions& options,
                                                             const BrokerAddress& addr,
                                                             const std::string& shown,
                                                             LostHandler onLost) {
  // Credentials written in the URL win over the task's own.
  const std::string user = addr.username.value_or(options.username);
  const std::string pass = addr.password.value_or(options.password);
  Error invalid = CheckText("client id", options.clientID);
  if (!invalid) invalid = CheckText("user name", user);
  if (!invalid) invalid = CheckPassword(pass);
  if (invalid) return invalid;

  std::shared_ptr<NetworkLoop> loop;
  try {
    loop = NetworkPool::Default().Pick();
  } catch (const std::system_error& e) {
    return errors::Errorf("cannot start the network loops: {}", e.what());
  }
  std::shared_ptr<MqttConnection> conn(new MqttConnection(
      shown, std::move(onLost), options.keepAlive, options.keepAlive + options.pingTimeout,
      options.protocolVersion, std::move(loop)));
  conn->m_ = mosquitto_new(options.clientID.c_str(), true, conn.get());
  if (conn->m_ == nullptr) return errors::Errorf("cannot make a client: {}", ErrnoText(errno));
  ReleaseWakePair(conn->m_);
  if (Error err = conn->Configure(user, pass)) return err;
  if (addr.tls) {
    if (Error err = SetUpTls(conn->m_, options)) return err;
  }
  return conn;
}

Error MqttConnection::Configure(const std::string& user, const std::string& pass) {
  const bool v5 = protocol_version_ == MQTT_PROTOCOL_V5;
  mosquitto_int_option(m_, MOSQ_OPT_PROTOCOL_VERSION, v5 ? MQTT_PROTOCOL_V5 : MQTT_PROTOCOL_V311);
  // Queuing a packet only queues it: the loop writes, right after each call.
  mosquitto_threaded_set(m_, true);
  if (!user.empty()) {
    if (int rc = mosquitto_username_pw_set(m_, user.c_str(), pass.empty() ? nullptr : pass.c_str());
        rc != MOSQ_ERR_SUCCESS) {
      return errors::Error::Message(ResultText(rc, errno));
    }
  }
  // One set of callbacks: libmosquitto would call both.
  if (v5) {
    mosquitto_connect_v5_callback_set(m_, &MqttConnection::OnConnectV5);
    mosquitto_disconnect_v5_callback_set(m_, &MqttConnection::OnDisconnectV5);
    mosquitto_publish_v5_callback_set(m_, &MqttConnection::OnPublishV5);
  } else {
    mosquitto_connect_callback_set(m_, &MqttConnection::OnConnect);
    mosquitto_disconnect_callback_set(m_, &MqttConnection::OnDisconnect);
    mosquitto_publish_callback_set(m_, &MqttConnection::OnPublish);
  }
  mosquitto_log_callback_set(m_, &MqttConnection::OnLog);
  return {};
}

void MqttConnection::StartConnect(const std::string& host, int port) {
  {
    util::sync::MutexLock lock(mu_);
    if (state_ != State::kConnecting) return;  // given up on while waiting for a resolver
  }
  // Resolves the name (blocking) and starts the TCP connection and any TLS handshake (not
  // blocking); the caller's wait for the outcome bounds both.
  const int rc =
      mosquitto_connect_async(m_, host.c_str(), port, static_cast<int>(keep_alive_.count()));
  const int saved = errno;
  if (rc == MOSQ_ERR_SUCCESS) {
    // Kept from programs this process starts, whose copy would keep the connection open.
    ::fcntl(mosquitto_socket(m_), F_SETFD, FD_CLOEXEC);
    OnLoop([](MqttConnection& c) {
      c.io_mu_.AssertHeld();
      c.Attach();
    });
    return;
  }
  util::sync::MutexLock lock(mu_);
  if (state_ == State::kConnecting) {
    state_ = State::kFailed;
    // A TLS handshake done in this call logged its reason.
    if (failure_.empty()) failure_ = ResultText(rc, saved);
    cv_.NotifyAll();
  }
}

Error MqttConnection::AwaitAcceptance(const Deadline& deadline) {
  util::sync::MutexLock lock(mu_);
  cv_.WaitUntil(mu_, deadline.at, [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    return state_ != State::kConnecting;
  });
  if (state_ == State::kOpen) return {};
  Error err = state_ == State::kFailed
                  ? errors::Error::Message(failure_)
                  : errors::Errorf("no answer from the broker {}", deadline.text);
  state_ = State::kClosed;
  closing_ = true;
  return err;
}

void MqttConnection::OnConnect(mosquitto* m, void* self, int rc) {
  static_cast<MqttConnection*>(self)->Connected(m, rc, rc == 0 ? "" : mosquitto_connack_string(rc));
}

void MqttConnection::OnConnectV5(mosquitto* m, void* self, int rc, int /*flags*/,
                                 const mosquitto_property* props) {
  static_cast<MqttConnection*>(self)->Connected(
      m, rc,
      rc == 0 ? ""
              : "the broker refused the connection: " + ReasonWithString(rc, ReasonString(props)));
}

void MqttConnection::Connected(mosquitto* m, int rc, const std::string& refusal) {
  {
    util::sync::MutexLock lock(mu_);
    if (state_ != State::kConnecting) return;  // given up on, or closed
    if (rc == 0) {
      state_ = State::kOpen;
      opened_at_ = std::chrono::steady_clock::now();
    } else {
      state_ = State::kFailed;
      failure_ = refusal;
    }
    cv_.NotifyAll();
  }
  // A refused first attempt is not retried.
  if (rc != 0) mosquitto_disconnect(m);
  // The log line is only needed while connecting; with a log callback set, libmosquitto formats a
  // line for every packet it sends or receives.
  if (rc == 0) mosquitto_log_callback_set(m, nullptr);
}

void MqttConnection::OnLog(mosquitto*, void* self, int level, const char* text) {
  // A failed TLS handshake is reported by no callback: this log line holds its reason.
  if (level != MOSQ_LOG_ERR || text == nullptr) return;
  auto* conn = static_cast<MqttConnection*>(self);
  util::sync::MutexLock lock(conn->mu_);
  if (conn->state_ != State::kConnecting) return;
  conn->state_ = State::kFailed;
  conn->failure_ = text;
  conn->cv_.NotifyAll();
}

}  // namespace ostrel::init::mqtt
