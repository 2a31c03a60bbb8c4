/*
 * Turns gRPC statuses into the text the client logs and returns, and computes the delays between
 * retries. NextBackoff() keeps no state: its callers, the token source and the poll schedule,
 * store the delay it returns and pass it back as current after the next failure.
 */
#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "service/init/zeebe/rpc.h"

namespace ostrel::init::zeebe {

namespace {

const char* CodeName(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK:
      return "OK";
    case grpc::StatusCode::CANCELLED:
      return "Canceled";
    case grpc::StatusCode::UNKNOWN:
      return "Unknown";
    case grpc::StatusCode::INVALID_ARGUMENT:
      return "InvalidArgument";
    case grpc::StatusCode::DEADLINE_EXCEEDED:
      return "DeadlineExceeded";
    case grpc::StatusCode::NOT_FOUND:
      return "NotFound";
    case grpc::StatusCode::ALREADY_EXISTS:
      return "AlreadyExists";
    case grpc::StatusCode::PERMISSION_DENIED:
      return "PermissionDenied";
    case grpc::StatusCode::RESOURCE_EXHAUSTED:
      return "ResourceExhausted";
    case grpc::StatusCode::FAILED_PRECONDITION:
      return "FailedPrecondition";
    case grpc::StatusCode::ABORTED:
      return "Aborted";
    case grpc::StatusCode::OUT_OF_RANGE:
      return "OutOfRange";
    case grpc::StatusCode::UNIMPLEMENTED:
      return "Unimplemented";
    case grpc::StatusCode::INTERNAL:
      return "Internal";
    case grpc::StatusCode::UNAVAILABLE:
      return "Unavailable";
    case grpc::StatusCode::DATA_LOSS:
      return "DataLoss";
    case grpc::StatusCode::UNAUTHENTICATED:
      return "Unauthenticated";
    // A code outside the known set can still arrive from a server, and reads as Unknown.
    default:
      return "Unknown";
  }
}

}  // namespace

std::string StatusText(const grpc::Status& status) {
  return fmt::format("rpc error: code = {} desc = {}", CodeName(status.error_code()),
                     status.error_message());
}

grpc::Status ClosedStatus() {
  return grpc::Status(grpc::StatusCode::CANCELLED, "grpc: the client connection is closing");
}

// The text goes in as an argument, not as the format string, so braces in it would do no harm.
Error ClosedError() { return errors::Errorf("{}", StatusText(ClosedStatus())); }

std::chrono::milliseconds NextBackoff(const Backoff& backoff, std::chrono::milliseconds current,
                                      std::mt19937& rng) {
  // Worked in doubles, so a large delay times Factor cannot overflow before the cap applies.
  const double min = static_cast<double>(backoff.Min.count());
  // std::clamp needs its lower bound not above the upper one, so a Max below Min counts as Min.
  const double max = static_cast<double>(std::max(backoff.Max, backoff.Min).count());
  const double next = std::clamp(static_cast<double>(current.count()) * backoff.Factor, min, max);
  const double spread = next * std::clamp(backoff.Jitter, 0.0, 1.0);
  std::uniform_real_distribution<double> jitter(-spread, spread);
  // Clamped again because the jitter can leave the range. With Min 100, Max 5000, Factor 2 and
  // Jitter 0.1, a current of 200 gives 360 to 440, and 5000 gives 4500 to 5000.
  const double delayed = std::clamp(next + jitter(rng), min, max);
  return std::chrono::milliseconds(static_cast<int64_t>(std::llround(delayed)));
}

}  // namespace ostrel::init::zeebe
