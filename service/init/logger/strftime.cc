/*
 * Splits a file-name pattern into literal and conversion segments, then renders that list in two
 * ways: as the name for a given time, or as a wildcard that finds such names again. Both walk the
 * segments in pattern order. Compile admits only the letters in kConversions, because Format hands
 * most of them to strftime_l without a further check.
 */
#include "service/init/logger/strftime.h"

#include <locale.h>

#include <cstring>

namespace ostrel::init::logger {
namespace {

constexpr std::string_view kConversions = "AaBbCcDdeFHhIjklMmnpRrSTtUuVvWwXxYyZz%";

// strftime in the "C" locale, whatever the process locale is; the locale object is made once.
std::string FormatC(const char* format, const std::tm& tm) {
  static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", locale_t{nullptr});
  char buf[128];
  // A result that does not fit buf makes strftime_l return 0, which gives an empty string here.
  const size_t n = ::strftime_l(buf, sizeof buf, format, &tm, c_locale);
  return std::string(buf, n);
}

}  // namespace

Result<StrftimePattern> StrftimePattern::Compile(std::string_view pattern) {
  StrftimePattern out;
  std::string literal;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] != '%') {
      literal += pattern[i];
      continue;
    }
    if (i + 1 == pattern.size()) {
      return errors::Errorf("invalid strftime pattern: stray % at the end of pattern");
    }
    const char c = pattern[++i];
    if (kConversions.find(c) == std::string_view::npos) {
      return errors::Errorf("invalid strftime pattern: unknown conversion: %{}", c);
    }
    // Flushing the literal first keeps the pattern's order: "app.%Y%m" becomes "app.", then Y,
    // then m.
    if (!literal.empty()) out.segments_.push_back({0, std::move(literal)});
    literal.clear();
    out.segments_.push_back({c, {}});
  }
  if (!literal.empty()) out.segments_.push_back({0, std::move(literal)});
  return out;
}

std::string StrftimePattern::Format(const std::tm& tm) const {
  std::string out;
  for (const Segment& s : segments_) {
    switch (s.conversion) {
      case 0:
        out += s.literal;
        break;
      case '%':
        out += '%';
        break;
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case 'v':
        // %e pads the day with a space, so 5 January 2024 gives " 5-Jan-2024".
        out += FormatC("%e-%b-%Y", tm);
        break;
      default: {
        const char format[] = {'%', s.conversion, '\0'};
        out += FormatC(format, tm);
      }
    }
  }
  return out;
}

std::string StrftimePattern::Glob() const {
  std::string out;
  for (const Segment& s : segments_) {
    if (s.conversion != 0) {
      // An escaped star from literal text is no wildcard, so the conversion after it still adds
      // its own: "a*%Y%m" gives "a\**".
      if (!out.ends_with('*') || out.ends_with("\\*")) out += '*';
      continue;
    }
    for (const char c : s.literal) {
      if (std::strchr("*?[]\\", c) != nullptr) out += '\\';
      out += c;
    }
  }
  return out;
}

}  // namespace ostrel::init::logger
