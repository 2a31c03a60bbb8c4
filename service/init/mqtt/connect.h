// What a connection to an MQTT broker is made from. The connect itself is MqttConnection::Connect
// (connection.h), whose steps live in connect.cc: the broker's URL and the task's credentials
// checked, a libmosquitto client made and set up (protocol, credentials, TLS), the name resolved
// and the socket opened, then the wait for the broker's CONNACK.
//
// mosquitto_connect_async (the name lookup, the socket, the TLS set-up) runs on the connecting
// thread for an address or a local socket, and on a resolver thread for a name, so that no lookup
// holds up a network loop and the connecting thread's wait stays bounded by its deadline; once the
// socket is open it moves to the connection's loop, which reads the CONNACK.
//
// Thread-safety: plain values; InitMosquittoLib may be called from any thread.
#pragma once

#include <chrono>
#include <string>

#include "service/init/mqtt/deadline.h"

namespace ostrel::init::mqtt {

// The files of a TLS broker's connection; empty ones are not used. caFile adds a private CA to
// the system's roots; certFile and keyFile are the client's certificate and key.
struct TlsFiles {
  std::string caFile{};
  std::string certFile{};
  std::string keyFile{};

  // clang-tidy 14 takes the defaulted comparison for a literal 0.
  auto operator<=>(const TlsFiles&) const = default;  // NOLINT(modernize-use-nullptr)
};

struct ConnectOptions {
  std::string url;  // as the task gave it; normalized here
  std::string username;
  std::string password;
  std::string clientID;
  Deadline deadline = Deadline::Within(std::chrono::seconds(30));
  std::chrono::seconds keepAlive{60};  // libmosquitto takes 5 s to 65535 s
  // How long the broker may stay silent after the keep-alive's ping before the connection is
  // taken for lost.
  std::chrono::seconds pingTimeout{10};
  TlsFiles tls{};           // for TLS schemes only
  std::string alpn{};       // the TLS ALPN protocol; empty: none sent
  int protocolVersion = 4;  // 4 (MQTT 3.1.1) or 5
};

// mosquitto_lib_init, once per process.
void InitMosquittoLib();

}  // namespace ostrel::init::mqtt
