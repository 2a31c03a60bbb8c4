// The texts in which a broker connection says why something failed: libmosquitto's results (with
// the errno behind them), and the reason codes and reason strings an MQTT 5 broker answers with.
// Pure functions, safe from any thread.
#pragma once

#include <mosquitto.h>

#include <string>

namespace ostrel::init::mqtt {

// errno's text; out of descriptors, with the limit met, which a connection pool runs into long
// before the system does.
std::string ErrnoText(int err);

// The text of a libmosquitto result; errno must be read by the caller right after the failing
// call.
std::string ResultText(int rc, int saved_errno);

// The text of an MQTT 5 reason code in MQTT 5's words: "not authorized (0x87)".
std::string ReasonCodeText(int code);

// The reason string an MQTT 5 broker may add to its answer; empty without one.
std::string ReasonString(const mosquitto_property* props);

// "not authorized (0x87)", and the broker's reason string after it when it sent one.
std::string ReasonWithString(int code, const std::string& reasonString);

}  // namespace ostrel::init::mqtt
