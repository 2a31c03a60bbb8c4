// Configuration records shared by the platform's services, one per facility, and the full record
// that gathers them. This service embeds Log, Zeebe and Redis in its own configuration; the rest
// are declarations it only has to accept. Plain values: safe to read from any thread once filled.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::config {

// Where log hooks would send entries ("gorm" or "mongo").
struct LogHook {
  std::string value;
  bool IsGorm() const { return value == "gorm"; }
  bool IsMongo() const { return value == "mongo"; }
  bool operator==(const LogHook&) const = default;
};

// Field lists: each record names its members once, in order, for the JSON engine and the
// configuration loader. OSTREL_FIELDS(a, b) declares
//   template <class Self, class V> static void Fields(Self& self, V&& v) { v("a", self.a); ... }
#define OSTREL_FIELD(name) v(#name, self.name);
#define OSTREL_FIELDS(...)                     \
  template <class Self, class V>               \
  static void Fields(Self& self, V&& v) {      \
    OSTREL_FOR_EACH(OSTREL_FIELD, __VA_ARGS__) \
  }

// OSTREL_FOR_EACH(m, a, b, c) is m(a) m(b) m(c), for up to 256 arguments.
#define OSTREL_PARENS ()
#define OSTREL_EXPAND(...) \
  OSTREL_EXPAND4(OSTREL_EXPAND4(OSTREL_EXPAND4(OSTREL_EXPAND4(__VA_ARGS__))))
#define OSTREL_EXPAND4(...) \
  OSTREL_EXPAND3(OSTREL_EXPAND3(OSTREL_EXPAND3(OSTREL_EXPAND3(__VA_ARGS__))))
#define OSTREL_EXPAND3(...) \
  OSTREL_EXPAND2(OSTREL_EXPAND2(OSTREL_EXPAND2(OSTREL_EXPAND2(__VA_ARGS__))))
#define OSTREL_EXPAND2(...) \
  OSTREL_EXPAND1(OSTREL_EXPAND1(OSTREL_EXPAND1(OSTREL_EXPAND1(__VA_ARGS__))))
#define OSTREL_EXPAND1(...) __VA_ARGS__
#define OSTREL_FOR_EACH(m, ...) __VA_OPT__(OSTREL_EXPAND(OSTREL_FOR_EACH_STEP(m, __VA_ARGS__)))
#define OSTREL_FOR_EACH_STEP(m, first, ...) \
  m(first) __VA_OPT__(OSTREL_FOR_EACH_AGAIN OSTREL_PARENS(m, __VA_ARGS__))
#define OSTREL_FOR_EACH_AGAIN() OSTREL_FOR_EACH_STEP

struct Log {
  int64_t Level = 0;
  std::string Format;
  std::string Output;
  std::string OutputFile;
  int64_t MaxAge = 0;
  int64_t RotationTime = 0;
  int64_t RotationSize = 0;
  uint64_t RotationCount = 0;
  bool EnableHook = false;
  std::optional<std::vector<std::string>> HookLevels;
  std::string Hook;
  int64_t HookMaxThread = 0;
  int64_t HookMaxBuffer = 0;

  LogHook HookKind() const { return LogHook{Hook}; }

  OSTREL_FIELDS(Level, Format, Output, OutputFile, MaxAge, RotationTime, RotationSize,
                RotationCount, EnableHook, HookLevels, Hook, HookMaxThread, HookMaxBuffer)
};

// The gateway connection and the job worker's settings. Durations are text: Go duration syntax
// ("45s", "5m", "100ms") or a whole number of milliseconds; they are checked when the client is
// made. The defaults are the worker's long-standing values.
struct Zeebe {
  std::string GatewayAddress;
  bool UsePlaintextConnection = false;
  // OAuth 2 client credentials: a token is asked for when ClientId is set.
  std::string ClientId{};
  std::string ClientSecret{};
  std::string AuthorizationServerUrl{};
  std::string TokenAudience{};  // empty: the gateway's host name
  std::string TokenScope{};
  // Basic authentication (Camunda 8.8 and later): "authorization: Basic ..." on every call.
  std::string BasicAuthUsername{};
  std::string BasicAuthPassword{};
  // NONE, OAUTH or BASIC (any case); empty: inferred from the credentials given.
  std::string AuthStrategy{};
  // TLS: CaCertificatePath adds a private CA to the system's roots; a client certificate and
  // its key enable mutual TLS.
  std::string CaCertificatePath{};
  std::string ClientCertificatePath{};
  std::string ClientKeyPath{};
  std::string OverrideAuthority{};
  std::string KeepAlive = "45s";
  // The job worker.
  std::string WorkerName = "default";
  std::string JobTimeout = "5m";
  int64_t MaxJobsActive = 32;
  int64_t Concurrency = 4;
  std::string PollInterval = "100ms";
  std::string RequestTimeout = "10s";
  std::string RetryBackoff = "0";
  std::optional<std::vector<std::string>> TenantIds{};
  bool StreamEnabled = false;  // job streaming beside the polls (Zeebe 8.4 and later)
  // Bytes of streamed jobs the stream's connection takes in before the worker reads them.
  int64_t StreamWindow = 8;
  // Job streams opened at once, each with one job on its way at a time.
  int64_t StreamCount = 1;

  OSTREL_FIELDS(GatewayAddress, UsePlaintextConnection, ClientId, ClientSecret,
                AuthorizationServerUrl, TokenAudience, TokenScope, BasicAuthUsername,
                BasicAuthPassword, AuthStrategy, CaCertificatePath, ClientCertificatePath,
                ClientKeyPath, OverrideAuthority, KeepAlive, WorkerName, JobTimeout, MaxJobsActive,
                Concurrency, PollInterval, RequestTimeout, RetryBackoff, TenantIds, StreamEnabled,
                StreamWindow, StreamCount)
};

// The MQTT side of the worker, for every task's broker. The TLS files apply to TLS brokers only:
// CAFile adds a private CA to the system's roots, CertFile and KeyFile are the client's
// certificate. ClientIdSuffix is appended to every fixed client id ("${hostname}" and "${pid}"
// are replaced), so that several instances with the same tasks do not take each other's
// sessions. Empty values keep the long-standing behaviour.
struct Mqtt {
  std::string CAFile{};
  std::string CertFile{};
  std::string KeyFile{};
  std::string ClientIdSuffix{};
  // How often pooled connections are checked for idleness (Go duration syntax, at least 1s).
  std::string IdleSweep = "60s";
  // 4 (MQTT 3.1.1) or 5; a task's "protocolVersion" overrides it.
  int64_t ProtocolVersion = 4;
  // MQTT 5 publications carry the job's identity as user properties.
  bool JobProperties = true;
  // The TLS ALPN protocol sent to TLS brokers; empty: none.
  std::string ALPN{};

  OSTREL_FIELDS(CAFile, CertFile, KeyFile, ClientIdSuffix, IdleSweep, ProtocolVersion,
                JobProperties, ALPN)
};

// Where the tasks' {{secrets.NAME}} references are read: Dir, a directory of files (one secret
// a file, named after it; systemd's CREDENTIALS_DIRECTORY when it sets one), wins over
// EnvPrefix, the prefix of environment variables (<EnvPrefix>NAME). With neither, references
// keep their meaning as variable paths.
struct Secrets {
  std::string Dir{};
  std::string EnvPrefix{};

  OSTREL_FIELDS(Dir, EnvPrefix)
};

struct Redis {
  std::string Type;
  std::optional<std::vector<std::string>> Addrs;
  std::string Password;
  int64_t PoolSize = 0;

  OSTREL_FIELDS(Type, Addrs, Password, PoolSize)
};

struct HTTP {
  std::string Host;
  int64_t Port = 0;
  std::string CertFile;
  std::string KeyFile;
  int64_t ShutdownTimeout = 0;
  int64_t MaxContentLength = 0;
  int64_t MaxLoggerLength = 0;
  OSTREL_FIELDS(Host, Port, CertFile, KeyFile, ShutdownTimeout, MaxContentLength, MaxLoggerLength)
};

struct Root {
  std::string UserName;
  OSTREL_FIELDS(UserName)
};

struct JWTAuth {
  bool Enable = false;
  std::string SigningMethod;
  std::string SigningKey;
  int64_t Expired = 0;
  std::string Store;
  std::string FilePath;
  int64_t RedisDB = 0;
  std::string RedisPrefix;
  OSTREL_FIELDS(Enable, SigningMethod, SigningKey, Expired, Store, FilePath, RedisDB, RedisPrefix)
};

struct Captcha {
  std::string Store;
  int64_t Length = 0;
  int64_t Width = 0;
  int64_t Height = 0;
  int64_t RedisDB = 0;
  std::string RedisPrefix;
  OSTREL_FIELDS(Store, Length, Width, Height, RedisDB, RedisPrefix)
};

struct RateLimiter {
  bool Enable = false;
  int64_t Count = 0;
  int64_t RedisDB = 0;
  OSTREL_FIELDS(Enable, Count, RedisDB)
};

struct CORS {
  bool Enable = false;
  std::optional<std::vector<std::string>> AllowOrigins;
  std::optional<std::vector<std::string>> AllowMethods;
  std::optional<std::vector<std::string>> AllowHeaders;
  bool AllowCredentials = false;
  int64_t MaxAge = 0;
  OSTREL_FIELDS(Enable, AllowOrigins, AllowMethods, AllowHeaders, AllowCredentials, MaxAge)
};

struct GZIP {
  bool Enable = false;
  std::optional<std::vector<std::string>> ExcludedExtentions;
  std::optional<std::vector<std::string>> ExcludedPaths;
  OSTREL_FIELDS(Enable, ExcludedExtentions, ExcludedPaths)
};

struct Mongo {
  std::string Addr;
  std::string DBName;
  uint64_t PoolSize = 0;
  uint16_t HeartbeatInterval = 0;
  uint16_t MaxConnIdleTime = 0;
  OSTREL_FIELDS(Addr, DBName, PoolSize, HeartbeatInterval, MaxConnIdleTime)
};

struct Influx {
  std::string Protocol;
  std::string Addr;
  std::string Username;
  std::string Password;
  std::optional<int64_t> Timeout;
  OSTREL_FIELDS(Protocol, Addr, Username, Password, Timeout)
};

struct Influx2 {
  std::string Addr;
  std::string Token;
  std::string Org;
  std::string Bucket;
  std::string Username;
  std::string Password;
  std::optional<uint64_t> Timeout;
  std::optional<bool> UseGZip;
  std::optional<uint64_t> LogLevel;
  std::optional<uint64_t> MaxRetries;
  std::optional<uint64_t> MaxIdleConns;
  std::optional<uint64_t> MaxIdleConnsPerHost;
  std::optional<uint64_t> IdleConnTimeout;
  std::optional<uint64_t> DialTimeout;
  std::optional<uint64_t> TLSHandshakeTimeout;
  OSTREL_FIELDS(Addr, Token, Org, Bucket, Username, Password, Timeout, UseGZip, LogLevel,
                MaxRetries, MaxIdleConns, MaxIdleConnsPerHost, IdleConnTimeout, DialTimeout,
                TLSHandshakeTimeout)
};

struct Taos {
  std::string Addr;
  int64_t MaxConn = 0;
  OSTREL_FIELDS(Addr, MaxConn)
};

struct TSDB {
  std::string DBType;
  std::string DBName;
  int64_t Timeout = 0;
  config::Influx Influx;
  config::Influx2 Influx2;
  config::Taos Taos;
  OSTREL_FIELDS(DBType, DBName, Timeout, Influx, Influx2, Taos)
};

struct MySQL {
  std::string Host;
  int64_t Port = 0;
  std::string User;
  std::string Password;
  std::string DBName;
  std::string Parameters;
  std::string DSN() const;
  OSTREL_FIELDS(Host, Port, User, Password, DBName, Parameters)
};

struct Postgres {
  std::string Host;
  int64_t Port = 0;
  std::string User;
  std::string Password;
  std::string DBName;
  std::string SSLMode;
  std::string DSN() const;
  OSTREL_FIELDS(Host, Port, User, Password, DBName, SSLMode)
};

struct Sqlite3 {
  std::string Path;
  std::string DSN() const { return Path; }
  OSTREL_FIELDS(Path)
};

struct Gorm {
  bool Debug = false;
  std::string DBType;
  int64_t MaxLifetime = 0;
  int64_t MaxOpenConns = 0;
  int64_t MaxIdleConns = 0;
  std::string TablePrefix;
  bool EnableAutoMigrate = false;
  config::MySQL MySQL;
  config::Postgres Postgres;
  config::Sqlite3 Sqlite3;
  OSTREL_FIELDS(Debug, DBType, MaxLifetime, MaxOpenConns, MaxIdleConns, TablePrefix,
                EnableAutoMigrate, MySQL, Postgres, Sqlite3)
};

struct MQ {
  std::string MQType;
  std::string TopicPrefix;
  OSTREL_FIELDS(MQType, TopicPrefix)
};

struct MQTT {
  std::string Host;
  int64_t Port = 0;
  std::string Username;
  std::string Password;
  std::string DNS() const;
  OSTREL_FIELDS(Host, Port, Username, Password)
};

struct RabbitMQ {
  std::string Host;
  int64_t Port = 0;
  std::string Username;
  std::string Password;
  std::string VHost;
  std::string Exchange;
  std::string Queue;
  std::string DNS() const;
  OSTREL_FIELDS(Host, Port, Username, Password, VHost, Exchange, Queue)
};

struct ApiGateway {
  std::string Host;
  int64_t Port = 0;
  std::string AppKey;
  std::string AppSecret;
  OSTREL_FIELDS(Host, Port, AppKey, AppSecret)
};

struct Minio {
  std::string Endpoint;
  std::string AccessKeyID;
  std::string SecretAccessKey;
  bool UseSSl = false;
  int64_t ExpireIn = 0;
  OSTREL_FIELDS(Endpoint, AccessKeyID, SecretAccessKey, UseSSl, ExpireIn)
};

struct SpeechSynthesis {
  std::string Host;
  OSTREL_FIELDS(Host)
};

// The full record of the platform's services; this service never fills or reads it.
struct Config {
  std::string RunMode;
  bool Swagger = false;
  bool PrintConfig = false;
  config::HTTP HTTP;
  config::Log Log;
  config::Root Root;
  config::JWTAuth JWTAuth;
  config::Captcha Captcha;
  config::RateLimiter RateLimiter;
  config::CORS CORS;
  config::GZIP GZIP;
  config::Redis Redis;
  config::Mongo Mongo;
  config::TSDB TSDB;
  config::Gorm Gorm;
  config::MySQL MySQL;
  config::Postgres Postgres;
  config::Sqlite3 Sqlite3;
  config::MQ MQ;
  config::MQTT MQTT;
  config::RabbitMQ RabbitMQ;
  config::ApiGateway ApiGateway;
  config::Zeebe Zeebe;
  config::Minio Minio;
  config::SpeechSynthesis SpeechSynthesis;

  bool IsDebugMode() const { return RunMode == "debug"; }

  OSTREL_FIELDS(RunMode, Swagger, PrintConfig, HTTP, Log, Root, JWTAuth, Captcha, RateLimiter, CORS,
                GZIP, Redis, Mongo, TSDB, Gorm, MySQL, Postgres, Sqlite3, MQ, MQTT, RabbitMQ,
                ApiGateway, Zeebe, Minio, SpeechSynthesis)
};

#undef OSTREL_FIELD

// The package's one instance; this service never fills or reads it.
extern Config C;

}  // namespace ostrel::config
