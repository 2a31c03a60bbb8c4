#include "service/init/mqtt/url.h"

#include <fmt/format.h>
#include <sys/un.h>

#include "service/util/text/strings.h"
#include "service/util/text/url.h"

namespace ostrel::init::mqtt {
namespace {

constexpr std::string_view kSchemeSep = "://";
// The room for a path in sockaddr_un, its terminating NUL taken off.
constexpr size_t kMaxSocketPath = sizeof(sockaddr_un::sun_path) - 1;

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Result<std::string> PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    const int hi = i + 2 < s.size() ? HexValue(s[i + 1]) : -1;
    const int lo = i + 2 < s.size() ? HexValue(s[i + 2]) : -1;
    if (hi < 0 || lo < 0) {
      return errors::Errorf("invalid URL escape {:?}", std::string(s.substr(i, 3)));
    }
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

}  // namespace

std::string NormalizeBrokerURL(std::string_view url) {
  std::string out(url);
  if (!out.empty() && out.front() == ':') out.insert(0, "127.0.0.1");
  if (out.find(kSchemeSep) == std::string::npos) out.insert(0, "tcp://");
  return out;
}

Result<BrokerAddress> ParseBrokerURL(std::string_view url) {
  auto fail = [&](std::string_view why) {
    return errors::Errorf("invalid broker URL \"{}\": {}", util::text::MaskURL(url), why);
  };
  const size_t sep = url.find(kSchemeSep);
  if (sep == std::string_view::npos || sep == 0) return fail("missing scheme");
  BrokerAddress addr;
  addr.scheme = util::text::AsciiLower(url.substr(0, sep));
  if (addr.scheme == "unix") {
    addr.host = std::string(url.substr(sep + kSchemeSep.size()));
    if (addr.host.empty() || addr.host.front() != '/') {
      return fail("a unix socket's path must be absolute (unix:///path)");
    }
    if (addr.host.size() > kMaxSocketPath) {
      return fail(fmt::format("socket path longer than {} bytes", kMaxSocketPath));
    }
    if (addr.host.find('\0') != std::string::npos) return fail("NUL in the socket path");
    return addr;
  }
  int default_port = 0;
  if (addr.scheme == "tcp" || addr.scheme == "mqtt") {
    default_port = 1883;
  } else if (addr.scheme == "ssl" || addr.scheme == "tls" || addr.scheme == "tcps" ||
             addr.scheme == "mqtts" || addr.scheme == "mqtt+ssl") {
    default_port = 8883;
    addr.tls = true;
  } else {
    return fail(fmt::format("unsupported scheme \"{}\"", addr.scheme));
  }

  std::string_view authority = util::text::URLAuthority(url);
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    authority = authority.substr(at + 1);
    const size_t colon = userinfo.find(':');
    auto user = PercentDecode(userinfo.substr(0, colon));
    if (!user.ok()) return fail(user.error().Text());
    addr.username = std::move(*user);
    if (colon != std::string_view::npos) {
      auto pass = PercentDecode(userinfo.substr(colon + 1));
      // The escape is part of the password: quoting it would undo the mask.
      if (!pass.ok()) return fail("invalid URL escape in the password");
      addr.password = std::move(*pass);
    }
  }

  std::string_view port_text;
  if (!authority.empty() && authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in host");
    addr.host = std::string(authority.substr(1, close - 1));
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return fail("invalid character after host");
      port_text = rest.substr(1);
    }
  } else {
    const size_t colon = authority.rfind(':');
    addr.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port_text = authority.substr(colon + 1);
    if (addr.host.find(':') != std::string::npos) return fail("invalid host");
  }
  if (addr.host.empty()) return fail("missing host");
  if (addr.host.find_first_of(" \t\r\n") != std::string::npos) return fail("invalid host");

  addr.port = default_port;
  if (!port_text.empty()) {
    int port = 0;
    for (char c : port_text) {
      if (c < '0' || c > '9' || port > 65535)
        return fail(fmt::format("invalid port \"{}\"", port_text));
      port = port * 10 + (c - '0');
    }
    if (port < 1 || port > 65535) return fail(fmt::format("invalid port \"{}\"", port_text));
    addr.port = port;
  }
  return addr;
}

}  // namespace ostrel::init::mqtt
