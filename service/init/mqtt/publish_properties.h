// The MQTT 5 properties of one publication, and their form for libmosquitto. A 3.1.1 connection
// takes none. Values and pure functions, safe from any thread.
#pragma once

#include <mosquitto.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "service/errors/result.h"

namespace ostrel::init::mqtt {

struct PublishProperties {
  std::optional<uint32_t> messageExpiry{};  // seconds
  std::optional<std::string> contentType{};
  std::vector<std::pair<std::string, std::string>> user{};  // in order; names may repeat

  bool empty() const { return !messageExpiry && !contentType && user.empty(); }
};

// The properties as libmosquitto takes them; the caller frees the list
// (mosquitto_property_free_all).
Result<mosquitto_property*> PropertyList(const PublishProperties& p);

}  // namespace ostrel::init::mqtt
