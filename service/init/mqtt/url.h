// Broker addresses as tasks write them: "tcp://user:pass@host:1883", "host:1883", ":1883",
// "unix:///run/mosquitto/mqtt.sock".
// Pure functions, safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "service/errors/result.h"

namespace ostrel::init::mqtt {

struct BrokerAddress {
  std::string scheme;  // lower case
  std::string host;    // without IPv6 brackets; a unix socket's path
  int port = 0;        // 0 for a unix socket, as libmosquitto takes it
  bool tls = false;
  std::optional<std::string> username;  // written in the URL
  std::optional<std::string> password;  // written in the URL
};

// Puts "127.0.0.1" before a leading ":" and "tcp://" before a URL without "://".
std::string NormalizeBrokerURL(std::string_view url);

// Parses a (normalized) broker URL. Plain TCP: tcp, mqtt (port 1883 by default); TLS: ssl, tls,
// tcps, mqtts, mqtt+ssl (port 8883 by default); a local socket: unix followed by the socket's
// absolute path (no user, port or TLS). Other schemes and malformed URLs fail.
Result<BrokerAddress> ParseBrokerURL(std::string_view url);

}  // namespace ostrel::init::mqtt
