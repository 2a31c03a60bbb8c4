// A checking reader of the Prometheus text exposition format 0.0.4, for tests: it parses every
// line and reports what a scraper would reject or what breaks the conventions (a sample without
// # HELP and # TYPE before it, a counter not named _total, histogram buckets that are not
// cumulative or do not end in +Inf equal to _count, a series given twice).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::testing {

struct Exposition {
  std::map<std::string, std::string> types;  // family -> counter, gauge, histogram, ...
  std::map<std::string, std::string> helps;  // family -> help text
  // Series -> value; a series is written name{a="x",b="y"} with labels sorted by name.
  std::map<std::string, double> samples;
  std::vector<std::string> problems;  // empty when the text is well-formed

  // The value of name with exactly these labels, if present.
  std::optional<double> Value(const std::string& name,
                              const std::map<std::string, std::string>& labels = {}) const;
};

Exposition ParseExposition(const std::string& text);

// The series key used by Exposition::samples.
std::string SeriesKey(const std::string& name, const std::map<std::string, std::string>& labels);

}  // namespace ostrel::testing
