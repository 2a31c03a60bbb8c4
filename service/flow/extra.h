// Extra variables: names holding "#$" that the job's variables lack. The time (#$time,
// #$time,date), platform system variables (#$systemVariable.<uid>) and members of platform
// records that the variables refer to by id and table name (#$dev.name).
//
// Thread-safety: no state of its own; blocks on the platform calls it makes through the job's
// platform client.
#pragma once

#include <string_view>

#include "service/errors/result.h"
#include "service/flow/job_scope.h"
#include "service/flow/variable.h"

namespace ostrel::flow {

Result<LookupResult> FindExtra(const JobScope& job, std::string_view param);

}  // namespace ostrel::flow
