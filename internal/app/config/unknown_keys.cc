#include "internal/app/config/unknown_keys.h"

#include <algorithm>
#include <numeric>

namespace ostrel::app::config {
namespace {

// The edits that turn a into b, counting a swap of two neighbouring letters as one (the optimal
// string alignment distance), without regard to ASCII case.
size_t Edits(std::string_view a, std::string_view b) {
  const auto same = [](char x, char y) {
    return util::text::AsciiLower(x) == util::text::AsciiLower(y);
  };
  // Three rows of the table: i - 2, i - 1 and i.
  std::vector<size_t> before(b.size() + 1), previous(b.size() + 1), row(b.size() + 1);
  std::iota(previous.begin(), previous.end(), size_t{0});
  for (size_t i = 1; i <= a.size(); ++i) {
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      row[j] = std::min(
          {previous[j] + 1, row[j - 1] + 1, previous[j - 1] + (same(a[i - 1], b[j - 1]) ? 0 : 1)});
      if (i > 1 && j > 1 && same(a[i - 1], b[j - 2]) && same(a[i - 2], b[j - 1])) {
        row[j] = std::min(row[j], before[j - 2] + 1);
      }
    }
    before.swap(previous);
    previous.swap(row);
  }
  return previous[b.size()];
}

}  // namespace

std::string NearestName(std::string_view key, const std::vector<std::string>& names) {
  std::string nearest;
  size_t fewest = 0;
  for (const std::string& name : names) {
    // A slip is one edit in a short name, up to one in four letters in a long one.
    const size_t allowed = std::max<size_t>(1, name.size() / 4);
    const size_t edits = Edits(key, name);
    if (edits <= allowed && (nearest.empty() || edits < fewest)) {
      nearest = name;
      fewest = edits;
    }
  }
  return nearest;
}

std::string UnknownKeysLine(const std::vector<UnknownKey>& unknown) {
  std::string line;
  for (const UnknownKey& key : unknown) {
    line += line.empty() ? "unknown configuration keys are ignored: " : ", ";
    line += "`" + key.path + "`";
    if (!key.nearest.empty()) line += " (did you mean `" + key.nearest + "`?)";
  }
  return line;
}

}  // namespace ostrel::app::config
