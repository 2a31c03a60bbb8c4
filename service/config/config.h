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
// configuration loader.
#define OSTREL_FIELD(name) v(#name, self.name)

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

  template <class Self, class V>
  static void Fields(Self& self, V&& v) {
    OSTREL_FIELD(Level);
    OSTREL_FIELD(Format);
    OSTREL_FIELD(Output);
    OSTREL_FIELD(OutputFile);
    OSTREL_FIELD(MaxAge);
    OSTREL_FIELD(RotationTime);
    OSTREL_FIELD(RotationSize);
    OSTREL_FIELD(RotationCount);
    OSTREL_FIELD(EnableHook);
    OSTREL_FIELD(HookLevels);
    OSTREL_FIELD(Hook);
    OSTREL_FIELD(HookMaxThread);
    OSTREL_FIELD(HookMaxBuffer);
  }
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
  bool StreamEnabled = false;  // job streaming beside the polls (Zeebe 8.3 and later)

  template <class Self, class V>
  static void Fields(Self& self, V&& v) {
    OSTREL_FIELD(GatewayAddress);
    OSTREL_FIELD(UsePlaintextConnection);
    OSTREL_FIELD(ClientId);
    OSTREL_FIELD(ClientSecret);
    OSTREL_FIELD(AuthorizationServerUrl);
    OSTREL_FIELD(TokenAudience);
    OSTREL_FIELD(TokenScope);
    OSTREL_FIELD(CaCertificatePath);
    OSTREL_FIELD(ClientCertificatePath);
    OSTREL_FIELD(ClientKeyPath);
    OSTREL_FIELD(OverrideAuthority);
    OSTREL_FIELD(KeepAlive);
    OSTREL_FIELD(WorkerName);
    OSTREL_FIELD(JobTimeout);
    OSTREL_FIELD(MaxJobsActive);
    OSTREL_FIELD(Concurrency);
    OSTREL_FIELD(PollInterval);
    OSTREL_FIELD(RequestTimeout);
    OSTREL_FIELD(RetryBackoff);
    OSTREL_FIELD(TenantIds);
    OSTREL_FIELD(StreamEnabled);
  }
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

  template <class Self, class V>
  static void Fields(Self& self, V&& v) {
    OSTREL_FIELD(CAFile);
    OSTREL_FIELD(CertFile);
    OSTREL_FIELD(KeyFile);
    OSTREL_FIELD(ClientIdSuffix);
    OSTREL_FIELD(IdleSweep);
  }
};

struct Redis {
  std::string Type;
  std::optional<std::vector<std::string>> Addrs;
  std::string Password;
  int64_t PoolSize = 0;

  template <class Self, class V>
  static void Fields(Self& self, V&& v) {
    OSTREL_FIELD(Type);
    OSTREL_FIELD(Addrs);
    OSTREL_FIELD(Password);
    OSTREL_FIELD(PoolSize);
  }
};

struct HTTP {
  std::string Host;
  int64_t Port = 0;
  std::string CertFile;
  std::string KeyFile;
  int64_t ShutdownTimeout = 0;
  int64_t MaxContentLength = 0;
  int64_t MaxLoggerLength = 0;
  template <class Self, class V>
  static void Fields(Self& self, V&& v) {
    OSTREL_FIELD(Host);
    OSTREL_FIELD(Port);
    OSTREL_FIELD(CertFile);
    OSTREL_FIELD(KeyFile);
    OSTREL_FIELD(ShutdownTimeout);
    OSTREL_FIELD(MaxContentLength);
    OSTREL_FIELD(MaxLoggerLength);
  }
};

struct Root {
  std::string UserName;
  template <class Self, class V>
  static void Fields(Self& self, V&& v) {
    OSTREL_FIELD(UserName);
  }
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
  template <class Self, class V>
  static void Fields(Self& self, V&& v) {
    OSTREL_FIELD(Enable);
    OSTREL_FIELD(SigningMethod);
    OSTREL_FIELD(SigningKey);
    OSTREL_FIELD(Expired);
    OSTREL_FIELD(Store);
    OSTREL_FIELD(FilePath);
    OSTREL_FIELD(RedisDB);
    OSTREL_FIELD(RedisPrefix);
  }
};

struct Captcha {
  std::string Store;
  int64_t Length = 0;
  int64_t Width = 0;
  int64_t Height = 0;
  int64_t RedisDB = 0;
  std::string RedisPrefix;
  template <class Self, class V>
  static void Fields(Self& self, V&& v) {
    OSTREL_FIELD(Store);
    OSTREL_FIELD(Length);
    OSTREL_FIELD(Width);
    OSTREL_FIELD(Height);
    OSTREL_FIELD(RedisDB);
    OSTREL_FIELD(RedisPrefix);
  }
};

struct RateLimiter {
  bool Enable = false;
  int64_t Count = 0;
  int64_t RedisDB = 0;
  template <class Self, class V>
  static void Fields(Self& self, V&& v) {
    OSTREL_FIELD(Enable);
    OSTREL_FIELD(Count);
    OSTREL_FIELD(RedisDB);
  }
};

struct CORS {
  bool Enable = false;
  std::optional<std::vector<std::string>> AllowOrigins;
  std::optional<std::vector<std::string>> AllowMethods;
  std::optional<std::vector<std::string>> AllowHeaders;
  bool AllowCredentials = false;
  int64_t MaxAge = 0;
  template <class Self, class V>
  static void Fields(Self& self, V&& v) {
    OSTREL_FIELD(Enable);
    OSTREL_FIELD(AllowOrigins);
    OSTREL_FIELD(AllowMethods);
    OSTREL_FIELD(AllowHeaders);
    OSTREL_FIELD(AllowCredentials);
    OSTREL_FIELD(MaxAge);
  }
};

struct GZIP {
  bool Enable = false;
  std::optional<std::vector<std::string>> ExcludedExtentions;
  std::optional<std::vector<std::string>> ExcludedPaths;
  template <class Self, class V>
  static void Fields(Self& self, V&& v) {
    OSTREL_FIELD(Enable);
    OSTREL_FIELD(ExcludedExtentions);
    OSTREL_FIELD(ExcludedPaths);
  }
};

struct Mongo {
  std::string Addr;
  std::string DBName;
  uint64_t PoolSize = 0;
  uint16_t HeartbeatInterval = 0;
  uint16_t MaxConnIdleTime = 0;
  template <class Self, class V>
  static void Fields(Self& self, V&& v) {
    OSTREL_FIELD(Addr);
    OSTREL_FIELD(DBName);
    OSTREL_FIELD(PoolSize);
    OSTREL_FIELD(HeartbeatInterval);
    OSTREL_FIELD(MaxConnIdleTime);
  }
};

struct Influx {
  std::string Protocol;
  std::string Addr;
  std::string Username;
  std::string Password;
  std::optional<int64_t> Timeout;
  template <class Self, class V>
  static void Fields(Self& self, V&& v) {
    OSTREL_FIELD(Protocol);
    OSTREL_FIELD(Addr);
    OSTREL_FIELD(Username);
    OSTREL_FIELD(Password);
    OSTREL_FIELD(Timeout);
  }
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
  template <class Self, class V>
  static void Fields(Self& self, V&& v) {
    OSTREL_FIELD(Addr);
    OSTREL_FIELD(Token);
    OSTREL_FIELD(Org);
    OSTREL_FIELD(Bucket);
    OSTREL_FIELD(Username);
    OSTREL_FIELD(Password);
    OSTREL_FIELD(Timeout);
    OSTREL_FIELD(UseGZip);
    OSTREL_FIELD(LogLevel);
    OSTREL_FIELD(MaxRetries);
    OSTREL_FIELD(MaxIdleConns);
    OSTREL_FIELD(MaxIdleConnsPerHost);
    OSTREL_FIELD(IdleConnTimeout);
    OSTREL_FIELD(DialTimeout);
    OSTREL_FIELD(TLSHandshakeTimeout);
  }
};

struct Taos {
  std::string Addr;
  int64_t MaxConn = 0;
  template <class Self, class V>
  static void Fields(Self& self, V&& v) {
    OSTREL_FIELD(Addr);
    OSTREL_FIELD(MaxConn);
  }
};

struct TSDB {
  std::string DBType;
  std::string DBName;
  int64_t Timeout = 0;
  config::Influx Influx;
  config::Influx2 Influx2;
  config::Taos Taos;
  template <class Self, class V>
  static void Fields(Self& self, V&& v) {
    OSTREL_FIELD(DBType);
    OSTREL_FIELD(DBName);
    OSTREL_FIELD(Timeout);
    OSTREL_FIELD(Influx);
    OSTREL_FIELD(Influx2);
    OSTREL_FIELD(Taos);
  }
};

struct MySQL {
  std::string Host;
  int64_t Port = 0;
  std::string User;
  std::string Password;
  std::string DBName;
  std::string Parameters;
  std::string DSN() const;
  template <class Self, class V>
  static void Fields(Self& self, V&& v) {
    OSTREL_FIELD(Host);
    OSTREL_FIELD(Port);
    OSTREL_FIELD(User);
    OSTREL_FIELD(Password);
    OSTREL_FIELD(DBName);
    OSTREL_FIELD(Parameters);
  }
};

struct Postgres {
  std::string Host;
  int64_t Port = 0;
  std::string User;
  std::string Password;
  std::string DBName;
  std::string SSLMode;
  std::string DSN() const;
  template <class Self, class V>
  static void Fields(Self& self, V&& v) {
    OSTREL_FIELD(Host);
    OSTREL_FIELD(Port);
    OSTREL_FIELD(User);
    OSTREL_FIELD(Password);
    OSTREL_FIELD(DBName);
    OSTREL_FIELD(SSLMode);
  }
};

struct Sqlite3 {
  std::string Path;
  std::string DSN() const { return Path; }
  template <class Self, class V>
  static void Fields(Self& self, V&& v) {
    OSTREL_FIELD(Path);
  }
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
  template <class Self, class V>
  static void Fields(Self& self, V&& v) {
    OSTREL_FIELD(Debug);
    OSTREL_FIELD(DBType);
    OSTREL_FIELD(MaxLifetime);
    OSTREL_FIELD(MaxOpenConns);
    OSTREL_FIELD(MaxIdleConns);
    OSTREL_FIELD(TablePrefix);
    OSTREL_FIELD(EnableAutoMigrate);
    OSTREL_FIELD(MySQL);
    OSTREL_FIELD(Postgres);
    OSTREL_FIELD(Sqlite3);
  }
};

struct MQ {
  std::string MQType;
  std::string TopicPrefix;
  template <class Self, class V>
  static void Fields(Self& self, V&& v) {
    OSTREL_FIELD(MQType);
    OSTREL_FIELD(TopicPrefix);
  }
};

struct MQTT {
  std::string Host;
  int64_t Port = 0;
  std::string Username;
  std::string Password;
  std::string DNS() const;
  template <class Self, class V>
  static void Fields(Self& self, V&& v) {
    OSTREL_FIELD(Host);
    OSTREL_FIELD(Port);
    OSTREL_FIELD(Username);
    OSTREL_FIELD(Password);
  }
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
  template <class Self, class V>
  static void Fields(Self& self, V&& v) {
    OSTREL_FIELD(Host);
    OSTREL_FIELD(Port);
    OSTREL_FIELD(Username);
    OSTREL_FIELD(Password);
    OSTREL_FIELD(VHost);
    OSTREL_FIELD(Exchange);
    OSTREL_FIELD(Queue);
  }
};

struct ApiGateway {
  std::string Host;
  int64_t Port = 0;
  std::string AppKey;
  std::string AppSecret;
  template <class Self, class V>
  static void Fields(Self& self, V&& v) {
    OSTREL_FIELD(Host);
    OSTREL_FIELD(Port);
    OSTREL_FIELD(AppKey);
    OSTREL_FIELD(AppSecret);
  }
};

struct Minio {
  std::string Endpoint;
  std::string AccessKeyID;
  std::string SecretAccessKey;
  bool UseSSl = false;
  int64_t ExpireIn = 0;
  template <class Self, class V>
  static void Fields(Self& self, V&& v) {
    OSTREL_FIELD(Endpoint);
    OSTREL_FIELD(AccessKeyID);
    OSTREL_FIELD(SecretAccessKey);
    OSTREL_FIELD(UseSSl);
    OSTREL_FIELD(ExpireIn);
  }
};

struct SpeechSynthesis {
  std::string Host;
  template <class Self, class V>
  static void Fields(Self& self, V&& v) {
    OSTREL_FIELD(Host);
  }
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

  template <class Self, class V>
  static void Fields(Self& self, V&& v) {
    OSTREL_FIELD(RunMode);
    OSTREL_FIELD(Swagger);
    OSTREL_FIELD(PrintConfig);
    OSTREL_FIELD(HTTP);
    OSTREL_FIELD(Log);
    OSTREL_FIELD(Root);
    OSTREL_FIELD(JWTAuth);
    OSTREL_FIELD(Captcha);
    OSTREL_FIELD(RateLimiter);
    OSTREL_FIELD(CORS);
    OSTREL_FIELD(GZIP);
    OSTREL_FIELD(Redis);
    OSTREL_FIELD(Mongo);
    OSTREL_FIELD(TSDB);
    OSTREL_FIELD(Gorm);
    OSTREL_FIELD(MySQL);
    OSTREL_FIELD(Postgres);
    OSTREL_FIELD(Sqlite3);
    OSTREL_FIELD(MQ);
    OSTREL_FIELD(MQTT);
    OSTREL_FIELD(RabbitMQ);
    OSTREL_FIELD(ApiGateway);
    OSTREL_FIELD(Zeebe);
    OSTREL_FIELD(Minio);
    OSTREL_FIELD(SpeechSynthesis);
  }
};

#undef OSTREL_FIELD

// The package's one instance; this service never fills or reads it.
extern Config C;

}  // namespace ostrel::config
