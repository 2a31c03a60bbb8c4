// The job frame shared by the platform's job workers: decode a job's headers and variables,
// convert its task configuration (header "config"), hand it to a task callback, then complete the
// job or fail it with the error text.
//
// Thread-safety: keeps no state between jobs; several jobs may run through Flow side by side.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "service/errors/result.h"
#include "service/init/zeebe/zeebe.h"
#include "service/util/context/context.h"
#include "service/util/json/json.h"

namespace ostrel::api {
class Client;
}  // namespace ostrel::api

namespace ostrel::flow {

// The task callback: given the project id and the converted task configuration, returns an
// output map or an error. The job is completed with the output under the job's ElementId, and
// with no variables at all when the output is absent or empty.
using Handler = std::function<Result<std::optional<util::json::Map>>(
    const std::string& project, const util::json::Value& config)>;

// Handles one job; never fails: any error fails the job at the engine and is logged. The
// completion goes through client.CompleteJobThen, so the job may still be completing (and, if the
// gateway refuses it, be failed) after Flow has returned; client must outlive that.
void Flow(const Context& ctx, init::zeebe::JobClient& client, const init::zeebe::ActivatedJob& job,
          api::Client* apiClient, const Handler& handler);

// The steps of Flow before the completion: the variables to complete the job with (a JSON object
// text), or the first error.
Result<std::string> flowHandler(const Context& ctx, const init::zeebe::ActivatedJob& job,
                                api::Client* apiClient, const Handler& handler);

// The debug-line form of a value: every member named "password" (any depth, any case) replaced
// by "***", and every password written in a URL (scheme://user:pass@host) masked as in error texts
// (util::text::MaskURLsIn); in a string that is not JSON (a configuration that breaks off),
// everything after a quoted "password" key becomes "***".
util::json::Value MaskSecrets(const util::json::Value& v);

}  // namespace ostrel::flow
