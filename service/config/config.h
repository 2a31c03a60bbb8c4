// Configuration records shared by the platform's services that this service embeds in its own
// configuration (Log, Zeebe, Redis) and the sections of its own (Mqtt, Secrets). The records the
// service only has to accept are in platform.h. Plain values: safe to read from any thread once
// filled.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "service/config/fields.h"

namespace ostrel::config {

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
  std::string Hook;  // a LogHook (platform.h)
  int64_t HookMaxThread = 0;
  int64_t HookMaxBuffer = 0;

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

}  // namespace ostrel::config
