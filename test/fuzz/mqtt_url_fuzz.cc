// The broker URL functions on any text. Normalizing is idempotent and always gives a scheme. A URL
// that parses has a host and a port in range; masking it keeps everything the parse found but the
// password, which becomes the mask. A URL that fails names itself masked, and a reason about the
// password never repeats the text the mask took out.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "service/init/mqtt/url.h"
#include "service/util/text/url.h"
#include "test/fuzz/fuzz_check.h"

namespace {

using namespace ostrel;

// The text that masking removed from url: what lies between their common prefix and suffix.
std::string_view Removed(std::string_view url, std::string_view masked) {
  size_t prefix = 0;
  while (prefix < url.size() && prefix < masked.size() && url[prefix] == masked[prefix]) ++prefix;
  size_t suffix = 0;
  while (suffix < url.size() - prefix && suffix < masked.size() - prefix &&
         url[url.size() - 1 - suffix] == masked[masked.size() - 1 - suffix]) {
    ++suffix;
  }
  return url.substr(prefix, url.size() - prefix - suffix);
}

void CheckURL(std::string_view url) {
  const std::string masked = util::text::MaskURL(url);
  FUZZ_CHECK(util::text::MaskURL(masked) == masked);
  auto addr = init::mqtt::ParseBrokerURL(url);
  if (!addr.ok()) {
    const std::string text = addr.error().Text();
    const std::string head = "invalid broker URL \"" + masked + "\": ";
    FUZZ_CHECK(text.compare(0, head.size(), head) == 0);
    // Only the password can make the masked URL fail otherwise: then the reason is about the
    // password and must not repeat it.
    auto masked_addr = init::mqtt::ParseBrokerURL(masked);
    if (masked_addr.ok() || masked_addr.error().Text() != text) {
      const std::string_view removed = Removed(url, masked);
      const std::string_view reason = std::string_view(text).substr(head.size());
      FUZZ_CHECK(removed.empty() || reason.find(removed) == std::string_view::npos);
    }
    return;
  }
  FUZZ_CHECK(!addr->host.empty());
  FUZZ_CHECK(addr->port >= 1 && addr->port <= 65535);
  auto again = init::mqtt::ParseBrokerURL(masked);
  FUZZ_CHECK(again.ok());
  FUZZ_CHECK(again->scheme == addr->scheme && again->host == addr->host &&
             again->port == addr->port && again->tls == addr->tls &&
             again->username == addr->username);
  if (addr->password) {
    FUZZ_CHECK(again->password == std::optional<std::string>(util::text::kURLPasswordMask));
  } else {
    FUZZ_CHECK(masked == url);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view url(reinterpret_cast<const char*>(data), size);
  const std::string normalized = init::mqtt::NormalizeBrokerURL(url);
  FUZZ_CHECK(normalized.find("://") != std::string::npos);
  FUZZ_CHECK(init::mqtt::NormalizeBrokerURL(normalized) == normalized);
  CheckURL(url);
  CheckURL(normalized);
  return 0;
}
