#include "service/util/text/url.h"

#include <optional>
#include <utility>

namespace ostrel::util::text {
namespace {

constexpr std::string_view kSchemeSep = "://";

// Where the password of url lies (possibly empty), if url has one.
std::optional<std::pair<size_t, size_t>> PasswordRange(std::string_view url) {
  const std::string_view authority = URLAuthority(url);
  const size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  const size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto begin = static_cast<size_t>(authority.data() - url.data());
  return std::make_pair(begin + colon + 1, begin + at);
}

}  // namespace

std::string_view URLAuthority(std::string_view url) {
  const size_t sep = url.find(kSchemeSep);
  const size_t begin = sep == std::string_view::npos ? 0 : sep + kSchemeSep.size();
  const size_t end = url.find_first_of("/?#", begin);
  return url.substr(begin, end == std::string_view::npos ? std::string_view::npos : end - begin);
}

std::string MaskURL(std::string_view url) {
  const auto password = PasswordRange(url);
  if (!password) return std::string(url);
  std::string out(url.substr(0, password->first));
  out += kURLPasswordMask;
  out += url.substr(password->second);
  return out;
}

std::string MaskURLsIn(std::string_view text) {
  std::string out;
  size_t copied = 0;
  for (size_t sep = text.find(kSchemeSep); sep != std::string_view::npos;
       sep = text.find(kSchemeSep, sep + kSchemeSep.size())) {
    size_t end = text.find_first_of(" \t\r\n\"'", sep + kSchemeSep.size());
    if (end == std::string_view::npos) end = text.size();
    // Taken from its "://" on: whatever comes before is the URL's scheme.
    const auto password = PasswordRange(text.substr(sep, end - sep));
    if (!password) continue;
    out.append(text.substr(copied, sep + password->first - copied));
    out += kURLPasswordMask;
    copied = sep + password->second;
  }
  out.append(text.substr(copied));
  return out;
}

}  // namespace ostrel::util::text
