/*
 * Reads JSON, YAML or TOML text into one common tree type, so later steps need not know the
 * format. ParseTree picks the parser; for YAML and TOML a recursive converter then copies the
 * library's nodes into the tree, and the first failure ends the whole conversion. Exceptions of
 * the YAML and TOML libraries are turned into error results inside ParseTree. All three formats
 * meet in its final check that the top level is a map. LowerKeys is a separate step on a finished
 * tree.
 */
#include "internal/app/config/parse.h"

#include <toml++/toml.h>
#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <sstream>
#include <string_view>

#include "internal/app/config/loose.h"
#include "service/util/text/strings.h"

namespace ostrel::app::config {
namespace {

bool AllOf(std::string_view s, std::string_view allowed) {
  // Empty text fails, so a lone "-", whose body is empty once the sign is gone, ends up as text,
  // and body[0] is not read for it further down.
  return !s.empty() && s.find_first_not_of(allowed) == std::string_view::npos;
}

// A plain YAML scalar resolved as YAML 1.2's core schema does.
util::json::Value ResolvePlainScalar(const std::string& s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return nullptr;
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  std::string_view body = s;
  const bool negative = body[0] == '-';
  if (body[0] == '-' || body[0] == '+') body.remove_prefix(1);
  // Gives a signed value where one fits and an unsigned one only above INT64_MAX. The magnitude
  // may reach 2^63 for a negative number, which is INT64_MIN. Anything wider gives nullopt;
  // decimal digits then fall through to the double branch, while hex and octal stay text.
  auto integer = [&](std::string_view digits, int base) -> std::optional<util::json::Value> {
    uint64_t u = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), u, base);
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    if (!negative && u <= static_cast<uint64_t>(INT64_MAX))
      return util::json::Value(static_cast<int64_t>(u));
    if (negative && u <= static_cast<uint64_t>(INT64_MAX) + 1) {
      return util::json::Value(static_cast<int64_t>(0 - u));
    }
    if (!negative) return util::json::Value(u);
    return std::nullopt;
  };
  // Leading zeros do not mean octal here: 010 is 10, and 0o10 is 8.
  if (AllOf(body, "0123456789")) {
    if (auto v = integer(body, 10)) return *v;
  }
  if (body.size() > 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'o')) {
    if (auto v = integer(body.substr(2), body[1] == 'x' ? 16 : 8)) return *v;
  }
  if (body == ".inf" || body == ".Inf" || body == ".INF") {
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  }
  // Compared with s, not body, so a signed form such as -.nan stays text.
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return std::numeric_limits<double>::quiet_NaN();
  if (AllOf(body, "0123456789.eE+-") && body.find_first_of("0123456789") != std::string::npos &&
      (body[0] == '.' || (body[0] >= '0' && body[0] <= '9'))) {
    char* end = nullptr;
    const double d = std::strtod(s.c_str(), &end);
    // The character test alone lets 1.2.3 and 2024-01-02 through; strtod stops early on both, so
    // they stay text.
    if (end == s.c_str() + s.size()) return d;
  }
  return s;
}

Result<util::json::Value> FromYaml(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Null:
    case YAML::NodeType::Undefined:
      return util::json::Value(nullptr);
    case YAML::NodeType::Scalar: {
      const std::string& tag = node.Tag();
      // yaml-cpp gives quoted scalars the tag "!", so "8080" or "true" in quotes stays text
      // instead of being resolved.
      if (tag == "!" || tag == "tag:yaml.org,2002:str") return util::json::Value(node.Scalar());
      return ResolvePlainScalar(node.Scalar());
    }
    case YAML::NodeType::Sequence: {
      util::json::Value out = util::json::Value::array();
      for (const auto& e : node) {
        auto v = FromYaml(e);
        if (!v.ok()) return v;
        out.push_back(std::move(*v));
      }
      return out;
    }
    case YAML::NodeType::Map: {
      util::json::Value out = util::json::Value::object();
      for (const auto& kv : node) {
        if (!kv.first.IsScalar()) {
          // yaml-cpp counts lines from 0.
          return errors::Errorf("yaml: line {}: a key must be a scalar", kv.first.Mark().line + 1);
        }
        auto v = FromYaml(kv.second);
        if (!v.ok()) return v;
        // The key's text is used unresolved, so 80 and "80" name the same member, and a later
        // duplicate replaces the earlier one.
        out[kv.first.Scalar()] = std::move(*v);
      }
      return out;
    }
  }
  return util::json::Value(nullptr);
}

// The deepest nesting that the keys of a TOML text can make: the dotted keys of a table header or
// of a key line, counted from the dots before any "=". Checked before parsing, because toml++
// builds and destroys its tables recursively (its own bound covers only inline values).
size_t TomlKeyDepth(std::string_view text) {
  size_t deepest = 0;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    // Cutting at "=" keeps points in values out of the count: a.b = 1.5 counts as 2. A header such
    // as [a.b.c] has no "=", so the whole line is taken and gives 3.
    const std::string_view keys = line.substr(0, line.find('='));
    deepest = std::max<size_t>(deepest,
                               static_cast<size_t>(std::count(keys.begin(), keys.end(), '.')) + 1);
    start = end + 1;
  }
  return deepest;
}

// depth: how many tables and arrays hold node.
Result<util::json::Value> FromToml(const toml::node& node, int depth) {
  if (node.is_table() || node.is_array()) {
    // The root arrives with depth 0, so exactly kMaxDepth containers may nest, the root included.
    // Scalars are not checked, since they nest no further.
    if (depth >= util::json::kMaxDepth) return util::json::NestingError();
  }
  if (const auto* t = node.as_table()) {
    util::json::Value out = util::json::Value::object();
    for (const auto& [k, v] : *t) {
      auto member = FromToml(v, depth + 1);
      if (!member.ok()) return member;
      out[std::string(k.str())] = std::move(*member);
    }
    return out;
  }
  if (const auto* a = node.as_array()) {
    util::json::Value out = util::json::Value::array();
    for (const auto& e : *a) {
      auto element = FromToml(e, depth + 1);
      if (!element.ok()) return element;
      out.push_back(std::move(*element));
    }
    return out;
  }
  if (const auto* s = node.as_string()) return util::json::Value(s->get());
  if (const auto* i = node.as_integer()) return util::json::Value(i->get());
  if (const auto* f = node.as_floating_point()) return util::json::Value(f->get());
  if (const auto* b = node.as_boolean()) return util::json::Value(b->get());
  // Only the date and time kinds remain at this point, and as_date and its siblings return null
  // for a node of another kind, so one of the three writes.
  std::ostringstream text;  // dates and times keep their TOML text
  if (const auto* d = node.as_date()) text << *d;
  if (const auto* t = node.as_time()) text << *t;
  if (const auto* dt = node.as_date_time()) text << *dt;
  return util::json::Value(text.str());
}

}  // namespace

Result<util::json::Value> ParseTree(const std::string& format, const std::string& text) {
  util::json::Value tree;
  if (format == "json") {
    if (Error err = util::json::Unmarshal(text, tree)) return err;
  } else if (format == "yaml" || format == "yml") {
    // DeepRecursion derives from YAML::Exception, so its handler has to stand first or the general
    // one would take it.
    try {
      auto v = FromYaml(YAML::Load(text));
      if (!v.ok()) return v;
      tree = std::move(*v);
    } catch (const YAML::DeepRecursion& e) {
      // yaml-cpp's own bound, below util::json::kMaxDepth; its text only says "bad file".
      return errors::Errorf("yaml: line {}, column {}: value nested more than {} levels deep",
                            e.mark.line + 1, e.mark.column + 1, e.depth());
    } catch (const YAML::Exception& e) {
      return errors::Errorf("{}", e.what());
    }
  } else {
    // Gives the same text as a nesting error from FromToml below, so the message does not depend
    // on which check finds the excess.
    if (TomlKeyDepth(text) > static_cast<size_t>(util::json::kMaxDepth)) {
      return errors::Errorf("toml: {}", util::json::NestingError().Text());
    }
    try {
      auto v = FromToml(toml::parse(text), 0);
      if (!v.ok()) return errors::Errorf("toml: {}", v.error().Text());
      tree = std::move(*v);
    } catch (const toml::parse_error& e) {
      // toml++ already counts lines and columns from 1, so nothing is added, unlike for yaml-cpp.
      return errors::Errorf("toml: line {}, column {}: {}", e.source().begin.line,
                            e.source().begin.column, e.description());
    }
  }
  // A JSON or YAML document that is just null also lands here and counts as empty.
  if (tree.is_null()) return util::json::Value::object();  // an empty document
  if (!tree.is_object()) {
    return errors::Errorf("the top level is a {}, not a map", loose::KindName(tree));
  }
  return tree;
}

util::json::Value LowerKeys(const util::json::Value& v) {
  if (v.is_object()) {
    util::json::Value out = util::json::Value::object();
    // Keys that differ only in ASCII case, such as Port and port, fall together, and the one
    // visited last wins. Text values keep their case.
    for (const auto& [k, e] : v.items()) out[util::text::AsciiLower(k)] = LowerKeys(e);
    return out;
  }
  if (v.is_array()) {
    util::json::Value out = util::json::Value::array();
    for (const auto& e : v) out.push_back(LowerKeys(e));
    return out;
  }
  return v;
}

}  // namespace ostrel::app::config
