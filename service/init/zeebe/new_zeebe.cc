// The service's maker and clean-up of the workflow engine client, and the reading of its settings.
#include <fmt/format.h>

#include <limits>

#include "service/config/config.h"
#include "service/init/zeebe/auth_strategy.h"
#include "service/init/zeebe/start_warnings.h"
#include "service/init/zeebe/zeebe.h"
#include "service/logger/logger.h"

namespace ostrel::init::zeebe {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Nanoseconds per unit of a Go duration, 0 for an unknown unit.
int64_t UnitNanos(std::string_view unit) {
  if (unit == "ns") return 1;
  if (unit == "us" || unit == "\u00b5s" || unit == "\u03bcs") return 1000;
  if (unit == "ms") return 1000000;
  if (unit == "s") return 1000000000;
  if (unit == "m") return 60LL * 1000000000;
  if (unit == "h") return 3600LL * 1000000000;
  return 0;
}

// A duration setting in milliseconds within [min, max]; errors name the key.
Result<std::chrono::milliseconds> DurationSetting(const char* key, const std::string& text,
                                                  std::chrono::milliseconds min,
                                                  std::chrono::milliseconds max) {
  auto d = ParseDuration(text);
  if (!d.ok()) return errors::Errorf("Zeebe.{}: {}", key, d.error().Text());
  if (*d < min || *d > max) {
    return errors::Errorf("Zeebe.{}: {} is out of range [{}ms, {}ms]", key, text, min.count(),
                          max.count());
  }
  return *d;
}

Error CountSetting(const char* key, int64_t value, int64_t min, int64_t max) {
  if (value < min || value > max) {
    return errors::Errorf("Zeebe.{}: {} is out of range [{}, {}]", key, value, min, max);
  }
  return {};
}

}  // namespace

Result<std::chrono::milliseconds> ParseDuration(std::string_view text) {
  const auto invalid = [&] { return errors::Errorf("invalid duration \"{}\"", text); };
  if (text.empty()) return invalid();
  if (text.find_first_not_of("0123456789") == std::string_view::npos) {
    int64_t ms = 0;
    for (char c : text) {
      if (__builtin_mul_overflow(ms, 10, &ms) || __builtin_add_overflow(ms, c - '0', &ms)) {
        return invalid();
      }
    }
    return std::chrono::milliseconds(ms);
  }
  std::string_view s = text;
  bool negative = false;
  if (s[0] == '-' || s[0] == '+') {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::milliseconds(0);
  if (s.empty()) return invalid();
  int64_t total = 0;  // nanoseconds
  while (!s.empty()) {
    size_t i = 0;
    int64_t whole = 0;
    while (i < s.size() && IsDigit(s[i])) {
      if (__builtin_mul_overflow(whole, 10, &whole) ||
          __builtin_add_overflow(whole, s[i] - '0', &whole)) {
        return invalid();
      }
      ++i;
    }
    const bool has_whole = i > 0;
    int64_t fraction = 0;
    int64_t scale = 1;
    if (i < s.size() && s[i] == '.') {
      ++i;
      const size_t start = i;
      for (; i < s.size() && IsDigit(s[i]); ++i) {
        if (scale <= std::numeric_limits<int64_t>::max() / 10 / 10) {  // further digits are noise
          fraction = fraction * 10 + (s[i] - '0');
          scale *= 10;
        }
      }
      if (!has_whole && i == start) return invalid();
    } else if (!has_whole) {
      return invalid();
    }
    const size_t unit_start = i;
    while (i < s.size() && s[i] != '.' && !IsDigit(s[i])) ++i;
    const int64_t unit = UnitNanos(s.substr(unit_start, i - unit_start));
    if (unit == 0) return invalid();
    int64_t part = 0;
    if (__builtin_mul_overflow(whole, unit, &part) ||
        __builtin_add_overflow(part,
                               static_cast<int64_t>(static_cast<long double>(fraction) * unit /
                                                    static_cast<long double>(scale)),
                               &part) ||
        __builtin_add_overflow(total, part, &total)) {
      return invalid();
    }
    s.remove_prefix(i);
  }
  const int64_t ms = total / 1000000;
  return std::chrono::milliseconds(negative ? -ms : ms);
}

Result<ClientOptions> ClientOptionsFrom(const config::Zeebe& cfg) {
  using std::chrono::hours;
  using std::chrono::milliseconds;
  ClientOptions o;
  o.GatewayAddress = cfg.GatewayAddress;
  o.UsePlaintextConnection = cfg.UsePlaintextConnection;
  o.CaCertificatePath = cfg.CaCertificatePath;
  o.ClientCertificatePath = cfg.ClientCertificatePath;
  o.ClientKeyPath = cfg.ClientKeyPath;
  o.OverrideAuthority = cfg.OverrideAuthority;
  auto strategy = ResolveAuthStrategy(cfg);
  if (!strategy.ok()) return strategy.error();
  if (*strategy == AuthStrategy::kOAuth) {
    o.OAuth.Url = cfg.AuthorizationServerUrl;
    o.OAuth.ClientId = cfg.ClientId;
    o.OAuth.ClientSecret = cfg.ClientSecret;
    o.OAuth.Audience = cfg.TokenAudience;
    o.OAuth.Scope = cfg.TokenScope;
  } else if (*strategy == AuthStrategy::kBasic) {
    o.Basic = {.Username = cfg.BasicAuthUsername, .Password = cfg.BasicAuthPassword};
  }

  // gRPC takes the keep-alive as an int of milliseconds.
  const milliseconds int_max(std::numeric_limits<int>::max());
  const milliseconds day = hours(24);
  struct Duration {
    const char* key;
    const std::string& text;
    milliseconds min, max;
    milliseconds& out;
  };
  JobWorkerOptions& w = o.Worker;
  const Duration durations[] = {
      {"KeepAlive", cfg.KeepAlive, milliseconds(1000), int_max, o.KeepAlive},
      {"JobTimeout", cfg.JobTimeout, milliseconds(1), day * 365, w.Timeout},
      {"PollInterval", cfg.PollInterval, milliseconds(1), day, w.PollInterval},
      {"RequestTimeout", cfg.RequestTimeout, milliseconds(1), day, w.RequestTimeout},
      {"RetryBackoff", cfg.RetryBackoff, milliseconds(0), day * 365, o.RetryBackoff},
  };
  for (const Duration& d : durations) {
    auto value = DurationSetting(d.key, d.text, d.min, d.max);
    if (!value.ok()) return value.error();
    d.out = *value;
  }
  if (Error err = CountSetting("MaxJobsActive", cfg.MaxJobsActive, 1, 1 << 16)) return err;
  if (Error err = CountSetting("Concurrency", cfg.Concurrency, 1, 1024)) return err;
  if (Error err = CountSetting("StreamWindow", cfg.StreamWindow, 0, kMaxStreamWindow)) return err;
  if (Error err = CountSetting("StreamCount", cfg.StreamCount, 1, kMaxStreamCount)) return err;
  if (cfg.StreamEnabled && cfg.MaxJobsActive <= cfg.StreamCount) {
    // Each stream keeps one slot for its next job; polls need another.
    return errors::Errorf("Zeebe.StreamEnabled: needs MaxJobsActive of at least {}",
                          cfg.StreamCount + 1);
  }
  if (cfg.WorkerName.empty()) return errors::Errorf("Zeebe.WorkerName: must not be empty");
  w.Name = cfg.WorkerName;
  w.MaxJobsActive = static_cast<int32_t>(cfg.MaxJobsActive);
  w.Concurrency = static_cast<int>(cfg.Concurrency);
  if (cfg.TenantIds) w.TenantIds = *cfg.TenantIds;
  w.StreamEnabled = cfg.StreamEnabled;
  w.StreamCount = static_cast<int>(cfg.StreamCount);
  o.StreamWindow = static_cast<int32_t>(cfg.StreamWindow);
  return o;
}

Result<std::shared_ptr<Client>> NewZeebe(const config::Zeebe& cfg) {
  auto options = ClientOptionsFrom(cfg);
  if (!options.ok()) return errors::Errorf("创建流程引擎客户端错误: {}", options.error().Text());
  auto client = NewClient(*options);
  if (!client.ok()) {
    return errors::Errorf("创建流程引擎客户端错误: {}", client.error().Detailed());
  }
  WarnAboutConnection(*options, **client);
  return std::move(client).value();
}

void CloseClient(Client& client) {
  if (Error err = client.Close()) logger::Errorf("zb close error: {}", err.Text());
}

std::function<void()> CleanupFunc(std::shared_ptr<Client> client) {
  return [client = std::move(client)] {
    if (client) CloseClient(*client);
  };
}

}  // namespace ostrel::init::zeebe
