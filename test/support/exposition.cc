/*
 * Parses metrics in the Prometheus text format and checks them against its rules. ParseExposition
 * reads line by line and collects problems instead of stopping at the first, so one run shows them
 * together. HELP and TYPE lines fill tables that later samples are checked against, which makes
 * their order matter. Histogram buckets are gathered on the way and checked at the end, when the
 * _sum and _count samples are known too. Samples are stored under the text from SeriesKey, and
 * Exposition::Value looks them up by the same text.
 */
#include "test/support/exposition.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdlib>
#include <set>
#include <sstream>

namespace ostrel::testing {
namespace {

bool IsNameStart(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':';
}
bool IsNameChar(char c) { return IsNameStart(c) || (c >= '0' && c <= '9'); }

bool ValidName(const std::string& s) {
  if (s.empty() || !IsNameStart(s[0])) return false;
  for (char c : s) {
    if (!IsNameChar(c)) return false;
  }
  return true;
}

// The size check must come first: for a suffix longer than s the subtraction would wrap round to a
// huge position.
bool EndsWith(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() &&
         s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::optional<double> ParseValue(const std::string& s) {
  if (s == "+Inf") return INFINITY;
  if (s == "-Inf") return -INFINITY;
  if (s == "NaN") return NAN;
  char* end = nullptr;
  const double v = std::strtod(s.c_str(), &end);
  // strtod stops at the first character it cannot use, so "1.5x" is caught by comparing end with
  // the end of the text. For an empty string the two are equal, hence the separate check.
  if (s.empty() || end != s.c_str() + s.size()) return std::nullopt;
  return v;
}

// The family a sample belongs to: histogram samples carry a suffix.
std::string FamilyOf(const std::string& name, const std::map<std::string, std::string>& types) {
  for (const char* suffix : {"_bucket", "_sum", "_count"}) {
    if (EndsWith(name, suffix)) {
      std::string base = name.substr(0, name.size() - std::string(suffix).size());
      auto it = types.find(base);
      // The suffix is cut only when the base name was declared a histogram. A counter or gauge
      // whose own name ends in _count stays its own family.
      if (it != types.end() && it->second == "histogram") return base;
    }
  }
  return name;
}

}  // namespace

// The map iterates in label order, so the key does not depend on the order in the text:
// b="2",a="1" on a metric m gives m{a="1",b="2"}. Without labels it is the bare name.
std::string SeriesKey(const std::string& name, const std::map<std::string, std::string>& labels) {
  std::string key = name;
  if (!labels.empty()) {
    key += '{';
    bool first = true;
    for (const auto& [l, v] : labels) {
      if (!first) key += ',';
      first = false;
      key += l + "=\"" + v + "\"";
    }
    key += '}';
  }
  return key;
}

std::optional<double> Exposition::Value(const std::string& name,
                                        const std::map<std::string, std::string>& labels) const {
  auto it = samples.find(SeriesKey(name, labels));
  // An absent series gives nullopt, which keeps it apart from one whose value is 0.
  if (it == samples.end()) return std::nullopt;
  return it->second;
}

Exposition ParseExposition(const std::string& text) {
  Exposition out;
  auto problem = [&](int line, const std::string& what) {
    out.problems.push_back(fmt::format("line {}: {}", line, what));
  };
  // Histogram buckets per series without le, to check them once all lines are read.
  std::map<std::string, std::vector<std::pair<double, double>>> buckets;
  std::set<std::string> families_with_samples;
  std::istringstream in(text);
  std::string line;
  int n = 0;
  // This has to be checked on the text itself, because getline returns the last line in the same
  // way with or without a line feed.
  if (!text.empty() && text.back() != '\n') problem(0, "text does not end with a line feed");
  while (std::getline(in, line)) {
    ++n;
    if (line.empty()) continue;
    if (line[0] == '#') {
      std::istringstream words(line);
      std::string hash, kind, name;
      words >> hash >> kind >> name;
      if (kind != "HELP" && kind != "TYPE") continue;  // a plain comment
      if (!ValidName(name)) problem(n, "bad family name " + name);
      std::string rest;
      // Takes everything after the name, since help text may contain spaces. The one separating
      // space is dropped, so a type must match one of the known words exactly.
      std::getline(words, rest);
      if (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
      auto& table = kind == "HELP" ? out.helps : out.types;
      if (table.count(name)) problem(n, kind + " given twice for " + name);
      if (families_with_samples.count(name)) problem(n, kind + " after the samples of " + name);
      if (kind == "TYPE" &&
          std::set<std::string>{"counter", "gauge", "histogram", "summary", "untyped"}.count(
              rest) == 0) {
        problem(n, "unknown type " + rest);
      }
      // Stored even after a problem, so later samples are checked against the latest declaration
      // and not also reported as undeclared.
      table[name] = rest;
      continue;
    }
    // name{label="value",...} value
    size_t i = 0;
    while (i < line.size() && IsNameChar(line[i])) ++i;
    const std::string name = line.substr(0, i);
    if (!ValidName(name)) {
      problem(n, "bad sample name in: " + line);
      continue;
    }
    std::map<std::string, std::string> labels;
    bool ok = true;
    if (i < line.size() && line[i] == '{') {
      ++i;
      while (ok && i < line.size() && line[i] != '}') {
        size_t start = i;
        while (i < line.size() && IsNameChar(line[i])) ++i;
        const std::string label = line.substr(start, i - start);
        // The bounds test covers both the equals sign and the opening quote, so neither is read
        // past the end of the line.
        if (!ValidName(label) || i + 1 >= line.size() || line[i] != '=' || line[i + 1] != '"') {
          ok = false;
          break;
        }
        i += 2;
        std::string value;
        while (i < line.size() && line[i] != '"') {
          if (line[i] == '\\' && i + 1 < line.size()) {
            const char e = line[++i];
            if (e == 'n') {
              value += '\n';
            } else if (e == '\\' || e == '"') {
              value += e;
            } else {
              ok = false;
            }
          } else {
            value += line[i];
          }
          ++i;
        }
        // The line ended before the closing quote.
        if (i >= line.size()) {
          ok = false;
          break;
        }
        ++i;  // closing quote
        if (labels.count(label)) ok = false;
        labels[label] = value;
        if (i < line.size() && line[i] == ',') ++i;
      }
      if (i >= line.size()) ok = false;
      ++i;  // closing brace
    }
    // ok is tested before line[i] is looked at. A good line has exactly one separator to find
    // here: the space between the name or closing brace and the value.
    if (!ok || i >= line.size() || line[i] != ' ') {
      problem(n, "bad labels in: " + line);
      continue;
    }
    const std::string value_text = line.substr(i + 1);
    const auto value =
        ParseValue(value_text.substr(0, value_text.find(' ')));  // a timestamp may follow
    if (!value) {
      problem(n, "bad value in: " + line);
      continue;
    }
    // Resolved through the types seen so far, so a histogram's TYPE line must come before its
    // samples for the suffix to be recognised.
    const std::string family = FamilyOf(name, out.types);
    families_with_samples.insert(family);
    if (!out.types.count(family)) problem(n, "no # TYPE before " + name);
    if (!out.helps.count(family)) problem(n, "no # HELP before " + name);
    const std::string type = out.types.count(family) ? out.types[family] : "";
    if (type == "counter" && !EndsWith(name, "_total"))
      problem(n, "counter not named _total: " + name);
    if (type == "counter" && *value < 0) problem(n, "negative counter: " + line);
    // Once _sum and _count are set aside, what is left in a histogram must be a _bucket with an le
    // label.
    if (type == "histogram" && name != family + "_sum" && name != family + "_count") {
      if (name != family + "_bucket" || !labels.count("le")) {
        problem(n, "histogram sample without le: " + line);
      } else {
        auto le = ParseValue(labels["le"]);
        if (!le) problem(n, "bad le in: " + line);
        // Without le, the buckets of one histogram share a key: m_bucket{a="1",le="5"} and
        // m_bucket{a="1",le="+Inf"} both go to m{a="1"}. They stay in the order of the text, which
        // the check after the loop relies on.
        auto rest = labels;
        rest.erase("le");
        buckets[SeriesKey(family, rest)].push_back({le.value_or(0), *value});
      }
    }
    const std::string key = SeriesKey(name, labels);
    if (out.samples.count(key)) problem(n, "series given twice: " + key);
    out.samples[key] = *value;
  }
  for (const auto& [series, list] : buckets) {
    // Neighbours are compared, so counts of 2, 5, 4 fail at the third bucket. Equal counts are
    // fine, since a bucket may add nothing, but equal bounds are not.
    for (size_t k = 1; k < list.size(); ++k) {
      if (list[k].first <= list[k - 1].first) problem(0, series + ": le not ascending");
      if (list[k].second < list[k - 1].second) problem(0, series + ": buckets not cumulative");
    }
    if (list.empty() || !std::isinf(list.back().first)) {
      problem(0, series + ": no +Inf bucket");
      continue;
    }
    // The count series has the family's labels; here every histogram is unlabelled or keyed so.
    const std::string family = series.substr(0, series.find('{'));
    // The series key is cut at its brace so that the suffix can go between the parts: m{a="1"} is
    // looked up as m_count{a="1"}.
    const std::string labels = series.size() > family.size() ? series.substr(family.size()) : "";
    auto count = out.samples.find(family + "_count" + labels);
    // The +Inf bucket takes in every observation, so it must equal the count.
    if (count == out.samples.end() || count->second != list.back().second) {
      problem(0, series + ": +Inf bucket differs from _count");
    }
    if (!out.samples.count(family + "_sum" + labels)) problem(0, series + ": no _sum");
  }
  return out;
}

}  // namespace ostrel::testing
