#include "service/init/mqtt/reason_text.h"

#include <fmt/format.h>
#include <mqtt_protocol.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "service/util/text/strings.h"

namespace ostrel::init::mqtt {

std::string ErrnoText(int err) {
  std::string text = std::system_category().message(err);
  rlimit limit{};
  if (err == EMFILE && ::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    text += fmt::format(" (limit {} open files)", limit.rlim_cur);
  }
  return text;
}

std::string ResultText(int rc, int saved_errno) {
  switch (rc) {
    case MOSQ_ERR_KEEPALIVE:  // libmosquitto has no text of its own for it
      return "keep-alive timeout";
    case MOSQ_ERR_CONN_LOST:
      // libmosquitto's own text, "The connection was lost.", tells neither way apart.
      return saved_errno == ECONNRESET ? "connection reset by peer"
                                       : "connection closed by the broker";
    case MOSQ_ERR_ERRNO:
      return saved_errno == ECONNRESET ? "connection reset by peer" : ErrnoText(saved_errno);
    default:
      return mosquitto_strerror(rc);
  }
}

std::string ReasonCodeText(int code) {
  return fmt::format("{} (0x{:02X})", util::text::AsciiLower(mosquitto_reason_string(code)), code);
}

std::string ReasonString(const mosquitto_property* props) {
  char* value = nullptr;
  if (mosquitto_property_read_string(props, MQTT_PROP_REASON_STRING, &value, false) == nullptr ||
      value == nullptr) {
    return {};
  }
  std::string text(value);
  std::free(value);
  return text;
}

std::string ReasonWithString(int code, const std::string& reasonString) {
  std::string text = ReasonCodeText(code);
  if (!reasonString.empty()) text += ": " + reasonString;
  return text;
}

}  // namespace ostrel::init::mqtt
