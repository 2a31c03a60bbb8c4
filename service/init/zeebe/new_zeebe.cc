// The service's maker and clean-up of the workflow engine client, and the reading of its settings.
#include <fmt/format.h>

#include <charconv>
#include <limits>

#include "service/config/config.h"
#include "service/init/zeebe/auth_strategy.h"
#include "service/init/zeebe/start_warnings.h"
#include "service/init/zeebe/zeebe.h"
#include "service/logger/logger.h"
#include "service/util/clock/duration.h"

namespace ostrel::init::zeebe {

namespace {

// A duration setting in milliseconds within [min, max]; errors name the key.
Result<std::chrono::milliseconds> DurationSetting(const char* key, const std::string& text,
                                                  std::chrono::milliseconds min,
                                                  std::chrono::milliseconds max) {
  // Units and syntax are ParseDuration's business; this adds the setting's key to its error and
  // then checks the bounds.
  auto d = ParseDuration(text);
  if (!d.ok()) return errors::Errorf("Zeebe.{}: {}", key, d.error().Text());
  // Both bounds are allowed values. The message repeats the text as configured but gives the
  // bounds in milliseconds, so "500ms" against a minimum of 1000 reads "500ms is out of range
  // [1000ms, ...]".
  if (*d < min || *d > max) {
    return errors::Errorf("Zeebe.{}: {} is out of range [{}ms, {}ms]", key, text, min.count(),
                          max.count());
  }
  return *d;
}

// The counterpart of DurationSetting for whole numbers, both bounds included. The value comes in
// as int64_t so that it is checked before ClientOptionsFrom narrows it.
Error CountSetting(const char* key, int64_t value, int64_t min, int64_t max) {
  if (value < min || value > max) {
    return errors::Errorf("Zeebe.{}: {} is out of range [{}, {}]", key, value, min, max);
  }
  // An empty Error tests false, which is what the `if (Error err = ...)` callers rely on.
  return {};
}

}  // namespace

// Text of digits alone is a count of milliseconds ("1500" is 1.5 s); anything else, empty text
// included, goes to the Go duration parser.
Result<std::chrono::milliseconds> ParseDuration(std::string_view text) {
  const auto invalid = [&] { return errors::Errorf("invalid duration \"{}\"", text); };
  if (!text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos) {
    int64_t ms = 0;
    // With digits alone the only possible failure is a number beyond int64_t.
    if (std::from_chars(text.data(), text.data() + text.size(), ms).ec != std::errc()) {
      return invalid();  // too large
    }
    return std::chrono::milliseconds(ms);
  }
  auto d = util::clock::ParseGoDuration(text);
  if (!d.ok()) return invalid();
  // The cast drops whatever is below a millisecond, so a positive duration under 1ms becomes 0 and
  // then fails a setting whose minimum is 1ms.
  return std::chrono::duration_cast<std::chrono::milliseconds>(*d);
}

// Copies the settings into options, checking as it goes; the first bad setting ends it with an
// error, so a caller never gets half-checked options.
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
  // Only the chosen strategy's credentials are copied. The other's fields keep their defaults, and
  // WarnAboutConnection relies on this when it takes a non-empty Basic username as a sign that
  // Basic is in use.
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
  // One row per duration setting. out refers into o, so the loop below writes the checked value
  // straight to its option, even through a const row.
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
  // With StreamCount 4, a MaxJobsActive of 4 is refused and 5 is the least that passes. The rule
  // does not apply while streaming is off.
  if (cfg.StreamEnabled && cfg.MaxJobsActive <= cfg.StreamCount) {
    // Each stream keeps one slot for its next job; polls need another.
    return errors::Errorf("Zeebe.StreamEnabled: needs MaxJobsActive of at least {}",
                          cfg.StreamCount + 1);
  }
  if (cfg.WorkerName.empty()) return errors::Errorf("Zeebe.WorkerName: must not be empty");
  w.Name = cfg.WorkerName;
  // The range check above caps this at 65536, so the narrowing loses nothing; Concurrency is
  // likewise at most 1024.
  w.MaxJobsActive = static_cast<int32_t>(cfg.MaxJobsActive);
  w.Concurrency = static_cast<int>(cfg.Concurrency);
  // Without configured tenants the worker options keep their own default.
  if (cfg.TenantIds) w.TenantIds = *cfg.TenantIds;
  w.StreamEnabled = cfg.StreamEnabled;
  w.StreamCount = static_cast<int>(cfg.StreamCount);
  o.StreamWindow = static_cast<int32_t>(cfg.StreamWindow);
  return o;
}

// Checks the settings before any client is made, so a bad setting fails without touching the
// gateway.
Result<std::shared_ptr<Client>> NewZeebe(const config::Zeebe& cfg) {
  auto options = ClientOptionsFrom(cfg);
  if (!options.ok()) return errors::Errorf("创建流程引擎客户端错误: {}", options.error().Text());
  auto client = NewClient(*options);
  if (!client.ok()) {
    return errors::Errorf("创建流程引擎客户端错误: {}", client.error().Detailed());
  }
  // Comes after NewClient because the version check needs a client to ask, and before the client
  // is handed out, so no worker runs yet. It returns nothing: a warning cannot fail the start.
  WarnAboutConnection(*options, **client);
  return std::move(client).value();
}

// A failed close is logged and not returned, as clean-up has no caller to act on it.
void CloseClient(Client& client) {
  if (Error err = client.Close()) logger::Errorf("zb close error: {}", err.Text());
}

// The returned function shares ownership, so the client lives at least as long as the function
// does. For a null client it does nothing.
std::function<void()> CleanupFunc(std::shared_ptr<Client> client) {
  return [client = std::move(client)] {
    if (client) CloseClient(*client);
  };
}

}  // namespace ostrel::init::zeebe
