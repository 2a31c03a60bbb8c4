/*
 * Checks the finished options, and with streaming on the gateway's version, for set-ups that work
 * but deserve a warning. WarnAboutConnection() judges the plaintext case from the options alone,
 * then leaves the version to WarnAboutStreaming(), which asks the gateway. Nothing is returned, so
 * the start goes on whatever is found.
 */
#include "service/init/zeebe/start_warnings.h"

#include <charconv>
#include <optional>
#include <string_view>
#include <utility>

#include "service/init/zeebe/rpc.h"
#include "service/logger/logger.h"
#include "service/util/text/url.h"

namespace ostrel::init::zeebe {

namespace {

bool IsLoopback(const std::string& address) {
  if (address.empty()) return true;  // the client's default, 127.0.0.1
  const std::string host = HostOf(address);
  return host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0;
}

// "8.3.7", "8.4.0-alpha1" and the like as (major, minor); nullopt for anything else ("dev").
std::optional<std::pair<int, int>> MajorMinor(std::string_view version) {
  int major = 0;
  int minor = 0;
  const char* end = version.data() + version.size();
  auto [dot, ec] = std::from_chars(version.data(), end, major);
  // The end check must precede the dereference: "8" stops right at the end. What follows the minor
  // number is ignored, so "8.3.7" gives (8, 3).
  if (ec != std::errc() || dot == end || *dot != '.') return std::nullopt;
  auto [rest, ec2] = std::from_chars(dot + 1, end, minor);
  if (ec2 != std::errc()) return std::nullopt;
  return std::pair{major, minor};
}

void WarnAboutStreaming(Client& client) {
  auto version = client.GatewayVersion(kVersionCheckTimeout);
  if (!version.ok()) {
    logger::Debugf("the gateway's version is unknown: {}", version.error().Text());
    return;
  }
  const auto release = MajorMinor(*version);
  // Pairs compare by major first, so 9.0 passes and 8.3 is warned about. A version that cannot be
  // read gets no warning, as nothing shows it to be old.
  if (!release || *release >= std::pair{8, 4}) return;
  logger::Log(logger::kWarning,
              fmt::format("Zeebe.StreamEnabled: the gateway reports version {}; job streaming "
                          "needs 8.4 or later, an older gateway lets streamed jobs time out in "
                          "its send buffer",
                          *version),
              {});
}

}  // namespace

void WarnAboutConnection(const ClientOptions& options, Client& client) {
  // All three must hold: Basic in use, no TLS, and a gateway on another host, since loopback
  // traffic does not leave the machine.
  if (!options.Basic.Username.empty() && options.UsePlaintextConnection &&
      !IsLoopback(options.GatewayAddress)) {
    logger::Log(logger::kWarning,
                fmt::format("Zeebe: Basic credentials go to {} over a plaintext connection, "
                            "readable by anyone on the way; use TLS",
                            util::text::MaskURL(options.GatewayAddress)),
                {});
  }
  if (options.Worker.StreamEnabled) WarnAboutStreaming(client);
}

}  // namespace ostrel::init::zeebe
