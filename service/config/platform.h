// The configuration records of the platform's other services, one per facility, and the full
// record Config that gathers them with its instance C: declarations that this service only has to
// accept (it fills and reads none of them), with the predicates and the connection strings that
// go with them. Plain values: safe to read from any thread once filled.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "service/config/config.h"
#include "service/config/fields.h"

namespace ostrel::config {

// Where log hooks would send entries ("gorm" or "mongo").
struct LogHook {
  // Held as given and compared exactly: "Gorm" or an empty string makes both predicates false.
  std::string value;
  bool IsGorm() const { return value == "gorm"; }
  bool IsMongo() const { return value == "mongo"; }
};

// As in the other records here, the member names double as the keys the field list reports, so
// renaming a member renames its key.
struct HTTP {
  std::string Host;
  int64_t Port = 0;
  std::string CertFile;
  std::string KeyFile;
  int64_t ShutdownTimeout = 0;
  int64_t MaxContentLength = 0;
  int64_t MaxLoggerLength = 0;
  // A member left out of this list still compiles but is never passed to the visitor. Self is
  // deduced, so one list serves both filling a record and reading a const one.
  OSTREL_FIELDS(Host, Port, CertFile, KeyFile, ShutdownTimeout, MaxContentLength, MaxLoggerLength)
};

struct Root {
  std::string UserName;
  OSTREL_FIELDS(UserName)
};

// Enable starts false, as do the other switches in these records, so a default record leaves its
// facility off.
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
  // The optional keeps a list that was never set apart from one set to empty; test it before
  // reading.
  std::optional<std::vector<std::string>> AllowOrigins;
  std::optional<std::vector<std::string>> AllowMethods;
  std::optional<std::vector<std::string>> AllowHeaders;
  bool AllowCredentials = false;
  int64_t MaxAge = 0;
  OSTREL_FIELDS(Enable, AllowOrigins, AllowMethods, AllowHeaders, AllowCredentials, MaxAge)
};

struct GZIP {
  bool Enable = false;
  // This exact spelling is the key, because OSTREL_FIELD turns the member name into text.
  std::optional<std::vector<std::string>> ExcludedExtentions;
  std::optional<std::vector<std::string>> ExcludedPaths;
  OSTREL_FIELDS(Enable, ExcludedExtentions, ExcludedPaths)
};

struct Mongo {
  std::string Addr;
  std::string DBName;
  uint64_t PoolSize = 0;
  // Sixteen bits wide, so the largest value it holds is 65535; PoolSize above takes 64.
  uint16_t HeartbeatInterval = 0;
  uint16_t MaxConnIdleTime = 0;
  OSTREL_FIELDS(Addr, DBName, PoolSize, HeartbeatInterval, MaxConnIdleTime)
};

struct Influx {
  std::string Protocol;
  std::string Addr;
  std::string Username;
  std::string Password;
  // Unset and zero are different states here, unlike the plain int64_t Timeout in TSDB, which
  // starts at 0.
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
  // Unsigned, where the Timeout of Influx is signed, so code that handles both records cannot
  // share one type for it.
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

// The three backend records are present whatever DBType says; nothing here checks that DBType
// names one of them.
struct TSDB {
  std::string DBType;
  std::string DBName;
  int64_t Timeout = 0;
  // The config:: prefix is needed because the member has the same name as its type and hides it
  // inside the struct.
  config::Influx Influx;
  config::Influx2 Influx2;
  config::Taos Taos;
  // A nested record reaches the visitor whole, under its own name, so the visitor has to call that
  // record's Fields to get at the members inside.
  OSTREL_FIELDS(DBType, DBName, Timeout, Influx, Influx2, Taos)
};

struct MySQL {
  std::string Host;
  int64_t Port = 0;
  std::string User;
  std::string Password;
  std::string DBName;
  std::string Parameters;
  // Host "db", Port 3306, User "app", Password "pw", DBName "shop" and Parameters "charset=utf8"
  // give "app:pw@tcp(db:3306)/shop?charset=utf8".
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
  // Gives space-separated key=value pairs, the keyword form that libpq reads, with SSLMode last as
  // sslmode.
  std::string DSN() const;
  OSTREL_FIELDS(Host, Port, User, Password, DBName, SSLMode)
};

struct Sqlite3 {
  std::string Path;
  // The file path alone is the connection string, so an empty Path gives an empty one.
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
  // Gorm holds its own copies of the three database records. Config has members of the same types
  // beside it, and setting one does not change the other.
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

// Distinct from Mqtt in config.h, whose name differs only in case: that one holds the worker's TLS
// and session settings, this one a broker's address and login.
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
  // Log, Redis and Zeebe come from config.h, so a change to those records changes this one too.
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
  // A default Config is not all zeros and empty strings, since Zeebe brings its own defaults, such
  // as KeepAlive "45s" and Concurrency 4.
  config::Zeebe Zeebe;
  config::Minio Minio;
  config::SpeechSynthesis SpeechSynthesis;

  // The match is exact and case-sensitive, so the default empty RunMode counts as not debug.
  bool IsDebugMode() const { return RunMode == "debug"; }

  // Fields are visited in this order. The list must stay within the 256 arguments that
  // OSTREL_FOR_EACH can expand.
  OSTREL_FIELDS(RunMode, Swagger, PrintConfig, HTTP, Log, Root, JWTAuth, Captcha, RateLimiter, CORS,
                GZIP, Redis, Mongo, TSDB, Gorm, MySQL, Postgres, Sqlite3, MQ, MQTT, RabbitMQ,
                ApiGateway, Zeebe, Minio, SpeechSynthesis)
};

// The package's one instance; this service never fills or reads it.
extern Config C;

}  // namespace ostrel::config
