// The warnings the service logs once at start about how it reaches the gateway: Basic credentials
// sent in the clear to another host, and job streaming against a gateway older than 8.4. Before
// 8.4 a gateway pushes streamed jobs into gRPC without asking whether the worker reads, so they
// pile up in its send buffer and time out there; from 8.4 it checks that the stream is ready
// before each push and yields blocked pushes back to the broker, where polling finds them.
//
// Thread-safety: call from the thread that makes the client, before the worker starts.
#pragma once

#include <chrono>

#include "service/init/zeebe/zeebe.h"

namespace ostrel::init::zeebe {

// How long the start waits for the gateway's topology, which only serves the version warning.
inline constexpr std::chrono::milliseconds kVersionCheckTimeout{2000};

// Logs the warnings options call for; with Worker.StreamEnabled asks client for the gateway's
// version first (an unreachable gateway is logged at debug level and not waited for again).
void WarnAboutConnection(const ClientOptions& options, Client& client);

}  // namespace ostrel::init::zeebe
