/*
 * Turns one task configuration into one MQTT publication and sends it over a pooled broker
 * connection. plan does everything that needs no broker: it converts the record, applies defaults,
 * checks topic, QoS, version and MQTT 5 keys, and builds the pool key and payload. publish runs
 * plan first, then acquires a connection, which initMqttClient makes when the pool asks for one,
 * and hands the payload to send. WaitBounds gives both waits their deadlines and shortens them
 * once a stop has begun. The settings are expected to have passed CheckSettings before the client
 * is built from them.
 */
#include "internal/app/bll/mqtt_client.h"

#include <fmt/format.h>
#include <mqtt_protocol.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <random>
#include <utility>

#include "internal/app/model/entity/mqtt_client_config.h"
#include "service/flow/flow.h"
#include "service/init/cron/cron.h"
#include "service/init/mqtt/reason_text.h"
#include "service/init/mqtt/rules.h"
#include "service/logger/logger.h"
#include "service/logger/mask.h"
#include "service/metrics/metrics.h"
#include "service/util/clock/duration.h"
#include "service/util/text/hex.h"

namespace ostrel::app::bll {
namespace {

constexpr uint64_t kDefaultTimeoutSeconds = 30;
constexpr uint64_t kDefaultIdleSeconds = 300;
constexpr uint64_t kMaxMessageExpiry = 0xffffffff;  // a four-byte integer
constexpr size_t kMaxAlpnBytes = 254;               // what libmosquitto puts in the length byte

using app::model::entity::MqttClientConfig;
const std::map<std::string, util::json::Value> kNoProperties;

// The task's keys that only MQTT 5 carries, as the task writes them, or an empty text.
std::string MqttFiveKeys(const MqttClientConfig& cfg) {
  std::string keys;
  const std::pair<bool, std::string_view> given[] = {
      {cfg.RequireSubscriber, "requireSubscriber"},
      {cfg.MessageExpiry.has_value(), "messageExpiry"},
      {cfg.ContentType.has_value(), "contentType"},
      {cfg.UserProperties.has_value(), "userProperties"}};
  // Keeps the order of the table, so a task with an expiry and a content type gives
  // "messageExpiry, contentType".
  for (const auto& [set, name] : given) {
    if (set) keys += (keys.empty() ? "" : ", ") + std::string(name);
  }
  return keys;
}

// Checks the task's MQTT 5 keys against its version and QoS and returns the publication's
// properties: the job's identity (unless jobProperties is off), then the task's own.
Result<init::mqtt::PublishProperties> PublishProperties(const MqttClientConfig& cfg, int version,
                                                        const init::zeebe::ActivatedJob* job,
                                                        bool jobProperties) {
  init::mqtt::PublishProperties props;
  // Under 3.1.1 these keys would have no place in the packet, so a task that sets one fails here
  // instead of publishing without it. A task that sets none gets empty properties, and the job's
  // identity is left out as well.
  if (version != 5) {
    const std::string keys = MqttFiveKeys(cfg);
    if (keys.empty()) return props;
    // A comma means more than one key, which picks the verb: "contentType needs protocolVersion
    // 5", but "messageExpiry, contentType need protocolVersion 5".
    return errors::Errorf("{} {} protocolVersion 5", keys,
                          keys.find(',') == std::string::npos ? "needs" : "need");
  }
  if (cfg.RequireSubscriber && cfg.Qos != 1) {
    // MQTT 5 puts "no matching subscribers" in PUBACK and PUBREC; libmosquitto passes on
    // PUBREC's reason only when it is a refusal.
    return errors::Errorf("requireSubscriber needs qos 1: {}",
                          cfg.Qos == 0 ? "at qos 0 the broker answers nothing"
                                       : "at qos 2 libmosquitto does not pass that answer on");
  }
  if (cfg.MessageExpiry) {
    // Must come before the cast to 32 bits below: 4294967296 would be cut to 0 there. An absent
    // key is the way to ask for no expiry; an explicit 0 is an error.
    if (*cfg.MessageExpiry == 0 || *cfg.MessageExpiry > kMaxMessageExpiry) {
      return errors::Errorf("messageExpiry {} is not 1 to {} seconds", *cfg.MessageExpiry,
                            kMaxMessageExpiry);
    }
    props.messageExpiry = static_cast<uint32_t>(*cfg.MessageExpiry);
  }
  if (cfg.ContentType) {
    if (Error err = init::mqtt::CheckText("contentType", *cfg.ContentType)) return err;
    props.contentType = *cfg.ContentType;
  }
  // The job's entries go in first and the task's are appended, so a task property that is also
  // named jobKey does not replace the job's: both are in the list.
  if (job != nullptr && jobProperties) {
    props.user = {{"jobKey", std::to_string(job->Key)},
                  {"processInstanceKey", std::to_string(job->ProcessInstanceKey)},
                  {"bpmnProcessId", job->BpmnProcessId},
                  {"elementId", job->ElementId}};
  }
  // The named empty map lets the loop run zero times when the task has no userProperties, without
  // a separate branch.
  for (const auto& [name, value] : cfg.UserProperties ? *cfg.UserProperties : kNoProperties) {
    if (Error err = init::mqtt::CheckText("userProperties name", name)) return err;
    // A user property's value is text on the wire. Null, arrays and objects are refused rather
    // than flattened into some text.
    if (!value.is_string() && !value.is_number() && !value.is_boolean()) {
      return errors::Errorf("userProperties \"{}\" is not a text, number or boolean", name);
    }
    std::string text = util::json::PrintForm(value);
    if (Error err = init::mqtt::CheckText(fmt::format("userProperties \"{}\"", name), text)) {
      return err;
    }
    props.user.emplace_back(name, std::move(text));
  }
  return props;
}

std::string HostName() {
  // Zero-filled, and one byte less is offered to gethostname, so a name that is cut short still
  // ends in a NUL.
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return "localhost";
  return name;
}

}  // namespace

std::string NewUUID() {
  std::array<unsigned char, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    // Each call yields more bits than a byte holds; the cast keeps the low eight.
    std::random_device rd;  // OpenSSL's generator failed; the OS source will do
    for (auto& c : b) c = static_cast<unsigned char>(rd());
  }
  // The low four bits stay random and the high four become the version: 0xff turns into 0x4f. The
  // next line does the same for the top two bits, turning 0xff into 0xbf.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < b.size(); ++i) {
    // Dashes go before bytes 4, 6, 8 and 10, which groups the digits 8-4-4-4-12: 32 digits and 4
    // dashes make the 36 characters reserved above.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    util::text::AppendHex(out, b[i], 2);
  }
  return out;
}

Result<std::string> IdleSweepSchedule(std::string_view text) {
  // Parsed only to check it. The result carries the text as given, so "90s" becomes "@every 90s",
  // while "500ms" is refused.
  auto interval = util::clock::ParseGoDuration(text);
  if (!interval.ok()) return errors::Errorf("MQTT.IdleSweep: {}", interval.error().Text());
  if (*interval < std::chrono::seconds(1)) {
    return errors::Errorf("MQTT.IdleSweep: \"{}\" is shorter than 1s", text);
  }
  return "@every " + std::string(text);
}

Error CheckSettings(const config::Mqtt& settings) {
  if (auto schedule = IdleSweepSchedule(settings.IdleSweep); !schedule.ok()) {
    return schedule.error();
  }
  if (Error err =
          init::mqtt::CheckProtocolVersion("MQTT.ProtocolVersion", settings.ProtocolVersion)) {
    return err;
  }
  // libmosquitto sends one protocol name, after a length byte.
  if (settings.ALPN.size() > kMaxAlpnBytes) {
    return errors::Errorf("MQTT.ALPN: longer than {} bytes", kMaxAlpnBytes);
  }
  if (settings.ALPN.find(',') != std::string::npos) {
    return errors::Errorf("MQTT.ALPN: \"{}\" is a list; one protocol name is sent", settings.ALPN);
  }
  return {};
}

init::mqtt::Deadline WaitBounds::For(uint64_t timeoutSeconds) {
  const std::chrono::nanoseconds span = util::clock::SecondsUpToCentury(timeoutSeconds);
  // The deadline is taken before the lock, so time spent waiting for the mutex counts against the
  // task's time-out.
  init::mqtt::Deadline deadline = init::mqtt::Deadline::Within(span);
  util::sync::MutexLock lock(mu_);
  // Recorded for each wait, since BeginStop derives the stop's deadline from it.
  largest_ = std::max(largest_, span);
  // The earlier of the two ends wins. If the largest time-out was 120s when the stop began, a 300s
  // wait started 10s later ends after 110s, and a 30s wait started then keeps its full length.
  if (stop_at_ && *stop_at_ < deadline.at) deadline = {*stop_at_, "before the stop"};
  return deadline;
}

void WaitBounds::BeginStop() {
  util::sync::MutexLock lock(mu_);
  // Only the first call sets the deadline, so a repeated stop cannot push it back. With no wait
  // seen so far, largest_ is zero and later waits are due at once.
  if (!stop_at_) stop_at_ = std::chrono::steady_clock::now() + largest_;
}

MqttClient::MqttClient(std::shared_ptr<init::cron::Cron> c,
                       std::shared_ptr<init::zeebe::Client> zbcClient,
                       std::shared_ptr<init::redisdb::Client> redisClient,
                       std::shared_ptr<api::Client> apiClient, std::string flowTypeName,
                       const util::clock::Clock& clock, const config::Mqtt& settings,
                       secrets::Source secrets)
    : C(std::move(c)),
      ZbcClient(std::move(zbcClient)),
      RedisClient(std::move(redisClient)),
      APIClient(std::move(apiClient)),
      flowTypeName_(std::move(flowTypeName)),
      tls_{settings.CAFile, settings.CertFile, settings.KeyFile},
      clientIdSuffix_(
          init::mqtt::ExpandClientIdSuffix(settings.ClientIdSuffix, HostName(), ::getpid())),
      idleSweep_(settings.IdleSweep),
      alpn_(settings.ALPN),
      protocolVersion_(static_cast<int>(settings.ProtocolVersion)),
      jobProperties_(settings.JobProperties),
      secrets_(std::move(secrets)),
      pool_(std::make_shared<MqttPool>(clock)) {}

MqttClient::~MqttClient() = default;

void MqttClient::idle() {
  // Without a scheduler no sweep is registered; sweepIdle can still be called directly.
  if (!C) return;
  auto schedule = IdleSweepSchedule(idleSweep_);
  if (!schedule.ok()) {
    logger::Errorf("idle定时任务启动错误: {}", schedule.error().Text());
    return;
  }
  // The scheduled job must not keep the pool alive. Once its last owner is gone, lock() yields
  // null and the run does nothing.
  std::weak_ptr<MqttPool> weak = pool_;
  auto added = C->AddFunc(*schedule, [weak] {
    if (auto pool = weak.lock()) pool->Sweep();
  });
  if (!added.ok()) logger::Errorf("idle定时任务启动错误: {}", added.error().Text());
}

void MqttClient::sweepIdle() { pool_->Sweep(); }

Result<Publication> MqttClient::plan(const util::json::Value& config,
                                     const init::zeebe::ActivatedJob* job,
                                     const secrets::Values& secrets) const {
  Publication p;
  MqttClientConfig& cfg = p.cfg;
  if (Error err = util::json::CopyByJson(&cfg, &config)) {
    return flow::StepError(flow::step::kReadTask, err.Text());
  }
  // An absent key and an explicit 0 are treated alike, so a task cannot ask for no wait or for no
  // idle time.
  if (cfg.Timeout == 0) cfg.Timeout = kDefaultTimeoutSeconds;
  if (cfg.Idle == 0) cfg.Idle = kDefaultIdleSeconds;

  // Checked before connecting: libmosquitto would publish a topic cut at a NUL elsewhere.
  Error invalid = init::mqtt::CheckTopic(cfg.Topic);
  // The checks are chained so that the first failure is the one reported: topic, then QoS, then
  // version.
  if (!invalid) invalid = init::mqtt::CheckQos(cfg.Qos);
  // Kept at 64 bits until it is checked. Narrowing first could turn an out-of-range number into a
  // valid version.
  const int64_t version = cfg.ProtocolVersion.value_or(protocolVersion_);
  if (!invalid) invalid = init::mqtt::CheckProtocolVersion("protocolVersion", version);
  if (invalid) return flow::StepError(flow::step::kPublish, invalid.Text());
  p.version = static_cast<int>(version);
  // Needs the checked version and QoS, because both decide which MQTT 5 keys are allowed.
  auto properties = PublishProperties(cfg, p.version, job, jobProperties_);
  if (!properties.ok()) return flow::StepError(flow::step::kPublish, properties.error().Text());
  p.properties = std::move(*properties);

  // A fixed client id is part of the key: brokers grant rights per client. The suffix sets this
  // process's sessions apart from those of other instances with the same tasks.
  if (!cfg.ClientID.empty()) cfg.ClientID += clientIdSuffix_;
  // Built after the suffix is added, so that the key and the connection carry the same client id.
  // An empty id stays empty in the key.
  p.key = MakePoolKey(cfg.Url, cfg.Username, cfg.Password, cfg.ClientID, tls_, p.version, secrets);
  p.payload = util::json::PrintForm(cfg.Template);
  return p;
}

Result<std::optional<util::json::Map>> MqttClient::publish(const std::string& /*project*/,
                                                           const util::json::Value& config,
                                                           const init::zeebe::ActivatedJob* job,
                                                           const secrets::Values& secrets) {
  auto planned = plan(config, job, secrets);
  if (!planned.ok()) return planned.error();
  // References into planned, which has to stay alive until the end of this method.
  MqttClientConfig& cfg = planned->cfg;
  const PoolKey& key = planned->key;
  // Covers the connection only. The acknowledgement gets a fresh deadline below, so a task with a
  // 30s time-out may wait up to 30s for each of the two.
  const init::mqtt::Deadline connect_by = bounds_->For(cfg.Timeout);
  // The key was made while the id was still empty, so the random id set in the callback does not
  // enter it, and tasks without a client id can match the same pool entry.
  auto conn = pool_->Acquire(key, cfg.Idle, connect_by, [&] {
    // The random id of an empty client id is only needed when a connection is made.
    if (cfg.ClientID.empty()) cfg.ClientID = NewUUID();
    return initMqttClient(key, cfg.Url, cfg.Username, cfg.Password, cfg.ClientID, connect_by,
                          secrets);
  });
  if (!conn.ok()) return flow::StepError(flow::step::kConnect, conn.error().Text());

  const std::string& payload = planned->payload;
  const std::string& shown = key.shownURL;
  // The level is tested first so that the payload is not formatted and masked for a line nobody
  // will see.
  if (logger::GetLevel() >= logger::kDebug) {
    logger::Debugf("{}", logger::MaskValues(fmt::format("{} 状态: {} ,topic: {}, 数据: {}", shown,
                                                        (*conn)->IsOpen(), cfg.Topic, payload),
                                            secrets));
  }
  // A connection that is not open publishes nothing; the job fails so that the engine retries it.
  if (!(*conn)->IsOpen()) {
    return flow::StepError(flow::step::kPublish,
                           fmt::format("connection to {} is not open", shown));
  }
  auto acked = send(**conn, cfg.Qos, cfg.Retain, cfg.Topic, payload, bounds_->For(cfg.Timeout),
                    planned->properties);
  if (!acked.ok()) return flow::StepError(flow::step::kPublish, acked.error().Text());
  // The broker has accepted the message at this point; only requireSubscriber makes this answer a
  // failure. plan has already ensured MQTT 5 and QoS 1, where the code can arrive.
  if (cfg.RequireSubscriber && *acked == MQTT_RC_NO_MATCHING_SUBSCRIBERS) {
    return flow::StepError(flow::step::kPublish, init::mqtt::ReasonCodeText(*acked));
  }
  return std::optional<util::json::Map>{};
}

Error MqttClient::tryConnect(const Publication& publication, const secrets::Values& secrets) {
  const MqttClientConfig& cfg = publication.cfg;
  // Goes around Acquire, so the pool gets no entry. The publication is const, so a random id is
  // passed along instead of being stored in it.
  auto conn = initMqttClient(publication.key, cfg.Url, cfg.Username, cfg.Password,
                             cfg.ClientID.empty() ? NewUUID() : cfg.ClientID,
                             bounds_->For(cfg.Timeout), secrets);
  if (!conn.ok()) return flow::StepError(flow::step::kConnect, conn.error().Text());
  (*conn)->Disconnect(MqttPool::kQuiesce);
  return {};
}

Result<int> MqttClient::send(init::mqtt::MqttConnection& conn, uint8_t qos, bool retain,
                             const std::string& topic, std::string_view payload,
                             const init::mqtt::Deadline& deadline,
                             const init::mqtt::PublishProperties& properties) {
  // Taken before the call, so the measured time includes the wait for the broker's answer. Failed
  // publications are counted too.
  const metrics::SteadyTime started = std::chrono::steady_clock::now();
  auto acked = conn.Publish(topic, qos, retain, payload, deadline, properties);
  metrics::MqttPublished(qos, acked.ok(), started);
  return acked;
}

Result<std::shared_ptr<init::mqtt::MqttConnection>> MqttClient::initMqttClient(
    const PoolKey& key, const std::string& url, const std::string& username,
    const std::string& password, const std::string& clientID, const init::mqtt::Deadline& deadline,
    const secrets::Values& secrets) {
  // The loss handler keeps this plain pointer and owns no share of the pool, so the pool must
  // outlive the connections made here.
  MqttPool* pool = pool_.get();
  init::mqtt::ConnectOptions options{url, username, password, clientID, deadline};
  // TLS files and version come from the key, not from the members, so the connection matches the
  // entry it is made for.
  options.tls = key.tls;
  options.alpn = alpn_;
  options.protocolVersion = key.protocolVersion;
  // The handler runs later, when this call's references may be gone, so it holds its own copies of
  // key and secrets.
  auto made = init::mqtt::MqttConnection::Connect(
      options, [pool, key, secrets](init::mqtt::MqttConnection& conn, const Error& err) {
        metrics::MqttConnectionLost();
        pool->OnLost(key, conn, err, secrets);
      });
  metrics::MqttConnected(made.ok());
  return made;
}

}  // namespace ostrel::app::bll
