// libmosquitto's wake-up socket pair, which this service has no use for.
//
// mosquitto_new opens a connected pair of local sockets so that a publish made on another thread
// can wake libmosquitto's own select() loop: every packet queued writes one byte into it. A client
// driven by the service's network loops never runs that loop, so nobody reads the pair: it costs
// two descriptors a client, and its unread bytes hold up to a socket buffer of kernel memory each.
// libmosquitto offers no option against it (mosquitto_threaded_set does not touch it, and the pair
// is made unconditionally), but it checks for an invalid descriptor wherever it uses one, as it
// does when the pair cannot be made. So the pair is closed here, after checking that the client's
// leading members (the socket, then the pair, throughout libmosquitto 2.0) hold exactly such
// a pair.
//
// Thread-safety: call on a new client that no other thread uses yet.
#pragma once

#include <mosquitto.h>

namespace ostrel::init::mqtt {

// Closes the wake-up pair of a client fresh from mosquitto_new; false (and nothing closed) when
// the client does not hold one where it is expected.
bool ReleaseWakePair(mosquitto* m);

}  // namespace ostrel::init::mqtt
