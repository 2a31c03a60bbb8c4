// JobScope: what every step of one job reads while its task configuration is converted: the
// request context, the job's variables as one JSON document, the project id read from it once, the
// platform client, the clock of the time variables and the job's secret values.
//
// A plain value made per job; it borrows the variables document, the platform client, the clock
// and the secret values, which must outlive it. Thread-safety: read-only once made.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "service/errors/result.h"
#include "service/flow/variable.h"
#include "service/secrets/secrets.h"
#include "service/util/clock/clock.h"
#include "service/util/context/context.h"

namespace ostrel::api {
class Client;
}  // namespace ostrel::api

namespace ostrel::flow {

// The reason a platform lookup gives when no client was handed in.
inline constexpr std::string_view kNoApiClient = "no API client";

struct JobScope {
  Context ctx;
  std::string_view variables;          // compact JSON of the job's variables
  std::optional<std::string> project;  // the variables' "#project" as text, when present
  api::Client* apiClient = nullptr;    // null: platform lookups fail with withoutClient
  const util::clock::Clock* clock = &util::clock::SystemClock();
  std::string_view withoutClient = kNoApiClient;  // why there is no apiClient
  // The values the job's secret references resolved to, masked in every line the job writes; null
  // when it has none.
  const secrets::Values* resolvedSecrets = nullptr;

  // The scope of a job whose variables document is variables.
  static JobScope Of(const Context& ctx, std::string_view variables, api::Client* apiClient,
                     const util::clock::Clock& clock = util::clock::SystemClock());
};

// The value of one variable name: from the variables document when it is there (null included),
// else from FindExtra when the name holds "#$", else "变量值[<param>]不存在或格式不正确".
Result<LookupResult> GetVariableVal(const JobScope& job, std::string_view param);

}  // namespace ostrel::flow
