// MQTT's rules for the strings, levels and versions of a publication, checked before anything goes
// to the broker: libmosquitto takes its strings as C strings, so a NUL would cut a topic or an
// identity short, and it refuses the other faults without saying which. Pure functions;
// thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "service/errors/result.h"

namespace ostrel::init::mqtt {

// A UTF-8 string of the protocol (client id, user name): at most 65535 bytes of well-formed UTF-8
// without NUL, control characters or non-characters. name says which field, for the reason.
Error CheckText(std::string_view name, std::string_view value);
// The password is binary data of at most 65535 bytes, but libmosquitto takes it as a C string.
Error CheckPassword(std::string_view value);
// A topic to publish on: a string as above, not empty, without the wildcards + and #.
Error CheckTopic(std::string_view topic);
// A publication's quality of service: 0, 1 or 2.
Error CheckQos(int qos);
// A protocol version: 4 (MQTT 3.1.1) or 5. name says where it was given, for the reason.
Error CheckProtocolVersion(std::string_view name, int64_t version);

// The client id suffix of this process: pattern with every "${hostname}" and "${pid}" replaced;
// anything else is kept as written.
std::string ExpandClientIdSuffix(std::string_view pattern, std::string_view hostname, long pid);

}  // namespace ostrel::init::mqtt
