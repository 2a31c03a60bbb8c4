// Extra variables: names holding "#$" that the job's variables lack. The time (#$time,
// #$time,date), platform system variables (#$systemVariable.<uid>) and members of platform
// records that the variables refer to by id and table name (#$dev.name).
//
// Thread-safety: no state of its own; blocks on the platform calls it makes through apiClient.
#pragma once

#include <string_view>

#include "service/errors/result.h"
#include "service/flow/variable.h"
#include "service/util/clock/clock.h"
#include "service/util/context/context.h"

namespace ostrel::api {
class Client;
}  // namespace ostrel::api

namespace ostrel::flow {

Result<LookupResult> FindExtra(const Context& ctx, api::Client* apiClient, std::string_view param,
                               std::string_view variables);

// A child of ctx whose time variables read clock instead of the system clock (clock must outlive
// every use of the context); for tests.
Context WithClock(const Context& ctx, const util::clock::Clock& clock);

}  // namespace ostrel::flow
