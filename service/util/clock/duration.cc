/*
 * Parses Go duration text into signed nanoseconds. ParseGoDuration takes off the sign, then reads
 * number and unit pairs from the left, scaling each to nanoseconds and adding it to total, with
 * range checks along the way. Every error quotes the whole text as given, not the rest still
 * unread.
 */
#include "service/util/clock/duration.h"

#include <cstdint>
#include <limits>

namespace ostrel::util::clock {
namespace {

using std::chrono::nanoseconds;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

Error InvalidDuration(std::string_view text) {
  return errors::Errorf("time: invalid duration \"{}\"", text);
}

}  // namespace

Result<nanoseconds> ParseGoDuration(std::string_view text) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return nanoseconds(0);
  if (s.empty()) return InvalidDuration(text);

  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || IsDigit(s[0]))) return InvalidDuration(text);
    uint64_t whole = 0;
    size_t i = 0;
    for (; i < s.size() && IsDigit(s[i]); ++i) {
      // Tests whole * 10 + digit <= kMax without computing it, as the product could wrap.
      if (whole > (kMax - (s[i] - '0')) / 10) return InvalidDuration(text);
      whole = whole * 10 + static_cast<uint64_t>(s[i] - '0');
    }
    const bool pre = i > 0;
    s.remove_prefix(i);
    uint64_t frac = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t j = 0;
      bool overflow = false;
      for (; j < s.size() && IsDigit(s[j]); ++j) {
        if (overflow || frac > (kMax - 9) / 10) {
          overflow = true;  // further digits cannot change the result
          continue;
        }
        frac = frac * 10 + static_cast<uint64_t>(s[j] - '0');
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    // A lone "." has no digits on either side and fails; "1.s" and ".5s" pass.
    if (!pre && !post) return InvalidDuration(text);
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !IsDigit(s[u])) ++u;
    const std::string_view unit = s.substr(0, u);
    s.remove_prefix(u);
    if (unit.empty()) return errors::Errorf("time: missing unit in duration \"{}\"", text);
    uint64_t per = 0;
    if (unit == "ns") {
      per = 1;
    } else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") {
      // Both spellings are taken: the micro sign U+00B5 and the Greek mu U+03BC.
      per = 1'000;
    } else if (unit == "ms") {
      per = 1'000'000;
    } else if (unit == "s") {
      per = 1'000'000'000;
    } else if (unit == "m") {
      per = 60'000'000'000;
    } else if (unit == "h") {
      per = 3'600'000'000'000;
    } else {
      return errors::Errorf("time: unknown unit \"{}\" in duration \"{}\"", unit, text);
    }
    if (whole > kMax / per) return InvalidDuration(text);
    uint64_t v = whole * per;
    if (frac > 0) {
      // For "1.5h", frac is 5 and scale 10, so 5 * (3.6e12 / 10) = 1.8e12 joins the 3.6e12 of the
      // whole hour. The part added is at most about one unit, so v cannot wrap before the check.
      v += static_cast<uint64_t>(static_cast<double>(frac) * (static_cast<double>(per) / scale));
      if (v > kMax) return InvalidDuration(text);
    }
    if (v > kMax - total) return InvalidDuration(text);
    total += v;
  }
  // total is at most kMax, so negating it cannot overflow.
  const auto signed_total = static_cast<int64_t>(total);
  return nanoseconds(negative ? -signed_total : signed_total);
}

}  // namespace ostrel::util::clock
