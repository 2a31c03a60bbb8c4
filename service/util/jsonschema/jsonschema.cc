/*
 * Compiles a JSON schema and reports where a document breaks it. Parse reads the text and has
 * Check walk the whole tree before a Schema exists, so Validate meets only supported keywords with
 * values of the right kind. Validate then makes a Validator for the call, which walks schema and
 * document together, collects violations as it goes and hands them over at the end.
 */
#include "service/util/jsonschema/jsonschema.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <set>
#include <string_view>

#include "service/errors/errors.h"

namespace ostrel::util::jsonschema {
namespace {

using nlohmann::json;

const std::set<std::string, std::less<>> kAnnotations = {"$schema",     "$id",     "title",
                                                         "description", "default", "examples"};
// Keep in step with IsType: a name added here without a branch there passes Check, but then no
// value is of that type.
const std::set<std::string, std::less<>> kTypes = {"null",   "boolean", "object", "array",
                                                   "number", "string",  "integer"};

// Checks that schema uses only the supported keywords, with values of the right kind.
Error Check(const json& schema, const std::string& at) {
  // Boolean schemas are accepted at each level, which is how "additionalProperties": false gets
  // through the recursive call below.
  if (schema.is_boolean()) return {};
  if (!schema.is_object()) return errors::Errorf("schema at \"{}\" is not an object", at);
  for (const auto& [keyword, value] : schema.items()) {
    const std::string here = at + "/" + keyword;
    if (kAnnotations.count(keyword) != 0) continue;
    if (keyword == "type") {
      // A single name is wrapped in a list, so "string" and ["string", "null"] go through the same
      // loop.
      const json types = value.is_array() ? value : json::array({value});
      for (const json& t : types) {
        if (!t.is_string() || kTypes.count(t.get<std::string>()) == 0) {
          return errors::Errorf("\"{}\": {} is not a type", here, t.dump());
        }
      }
    } else if (keyword == "enum") {
      if (!value.is_array()) return errors::Errorf("\"{}\" is not a list", here);
    } else if (keyword == "minimum" || keyword == "maximum") {
      if (!value.is_number()) return errors::Errorf("\"{}\" is not a number", here);
    } else if (keyword == "properties") {
      if (!value.is_object()) return errors::Errorf("\"{}\" is not an object", here);
      for (const auto& [name, sub] : value.items()) {
        if (Error err = Check(sub, here + "/" + name)) return err;
      }
    } else if (keyword == "additionalProperties" || keyword == "items") {
      if (Error err = Check(value, here)) return err;
    } else {
      return errors::Errorf("\"{}\": the keyword is not supported", here);
    }
  }
  return {};
}

bool IsType(const json& v, std::string_view type) {
  if (type == "null") return v.is_null();
  if (type == "boolean") return v.is_boolean();
  if (type == "object") return v.is_object();
  if (type == "array") return v.is_array();
  if (type == "string") return v.is_string();
  if (type == "number") return v.is_number();
  // draft-07: a number with no fractional part is an integer, 1.0 included.
  if (type == "integer") {
    // Also true for unsigned integers, so only floating-point numbers go on to the fraction test.
    if (v.is_number_integer()) return true;
    // Values that are not numbers get 0.5, whose floor is 0, so they fail the test below; 1.0
    // equals its floor and passes.
    const double d = v.is_number_float() ? v.get<double>() : 0.5;
    return std::isfinite(d) && std::floor(d) == d;
  }
  return false;
}

// Works in one pass, so the "~" it writes is not escaped again: "a/b~c" becomes "a~1b~0c".
std::string Escape(std::string_view name) {  // JSON pointer
  std::string out;
  for (char c : name) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out += c;
    }
  }
  return out;
}

// The sizes are compared first because std::equal reads as many bytes from b as a has. The casts
// are needed because std::tolower is undefined for negative char values.
bool SameWithoutCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Gathers the violations of one walk. It keeps only a reference to the options, which must outlive
// it, and Take moves the list out, so it is called once, after Run.
class Validator {
 public:
  explicit Validator(const Options& options) : options_(options) {}

  // Applies one schema node to one value and recurses into members and elements. Relies on Check
  // having passed the schema: the unguarded get calls would throw on a keyword value of the wrong
  // kind.
  void Run(const json& schema, const json& v, const std::string& path) {
    if (schema.is_boolean()) {
      if (!schema.get<bool>()) Add(Violation::Kind::kInvalid, path, "no value is allowed here");
      return;
    }
    if (auto type = schema.find("type"); type != schema.end()) {
      const json types = type->is_array() ? *type : json::array({*type});
      const bool fits = std::any_of(types.begin(), types.end(),
                                    [&](const json& t) { return IsType(v, t.get<std::string>()); });
      if (!fits) {
        Add(Violation::Kind::kInvalid, path,
            fmt::format("{} is not of type {}", v.dump(),
                        type->is_array() ? type->dump() : type->get<std::string>()));
        return;  // the other keywords would only repeat the mismatch
      }
    }
    // A mismatch here does not end the walk, so one value can yield several violations. Numbers
    // compare by value, so 1.0 matches an enum entry of 1.
    if (auto allowed = schema.find("enum"); allowed != schema.end()) {
      if (std::find(allowed->begin(), allowed->end(), v) == allowed->end()) {
        Add(Violation::Kind::kInvalid, path,
            fmt::format("{} is not one of {}", v.dump(), allowed->dump()));
      }
    }
    // Limits apply to numbers only, and both are inclusive: with minimum 1, the value 1 passes and
    // 0.5 is reported.
    if (v.is_number()) {
      const double d = v.get<double>();
      if (auto min = schema.find("minimum"); min != schema.end() && d < min->get<double>()) {
        Add(Violation::Kind::kInvalid, path,
            fmt::format("{} is less than the minimum {}", v.dump(), min->dump()));
      }
      if (auto max = schema.find("maximum"); max != schema.end() && d > max->get<double>()) {
        Add(Violation::Kind::kInvalid, path,
            fmt::format("{} is greater than the maximum {}", v.dump(), max->dump()));
      }
    }
    if (v.is_object()) Members(schema, v, path);
    if (v.is_array()) {
      if (auto items = schema.find("items"); items != schema.end()) {
        for (size_t i = 0; i < v.size(); ++i) Run(*items, v[i], path + "/" + std::to_string(i));
      }
    }
  }

  std::vector<Violation> Take() { return std::move(found_); }

 private:
  // Picks the schema for each member: its entry in "properties" if there is one, else
  // "additionalProperties". With neither, the member is accepted unchecked.
  void Members(const json& schema, const json& v, const std::string& path) {
    // A static empty object lets the reference below bind without a copy when the schema has no
    // "properties".
    static const json kNone = json::object();
    auto props = schema.find("properties");
    const json& properties = props != schema.end() ? *props : kNone;
    auto additional = schema.find("additionalProperties");
    for (const auto& [name, member] : v.items()) {
      const std::string here = path + "/" + Escape(name);
      const json* sub = Property(properties, name);
      if (sub != nullptr) {
        Run(*sub, member, here);
      } else if (additional != schema.end()) {
        // Handled here rather than by Run, which would report a false schema as kInvalid instead
        // of kUnknownKey.
        if (additional->is_boolean() && !additional->get<bool>()) {
          Add(Violation::Kind::kUnknownKey, here, fmt::format("unknown key \"{}\"", name));
        } else {
          Run(*additional, member, here);
        }
      }
    }
  }

  // Returns a pointer into the schema, or nullptr for an undeclared name. The exact match goes
  // first, so if "Name" and "name" are both declared, each key finds its own entry.
  const json* Property(const json& properties, const std::string& name) const {
    if (auto exact = properties.find(name); exact != properties.end()) return &*exact;
    if (!options_.keysWithoutCase) return nullptr;
    for (const auto& [known, sub] : properties.items()) {
      if (SameWithoutCase(known, name)) return &sub;
    }
    return nullptr;
  }

  void Add(Violation::Kind kind, const std::string& path, std::string message) {
    found_.push_back(Violation{kind, path, std::move(message)});
  }

  const Options& options_;
  std::vector<Violation> found_;
};

}  // namespace

Result<Schema> Schema::Parse(const std::string& text) {
  // The false argument turns exceptions off; a syntax error comes back as a discarded value
  // instead.
  json root = json::parse(text, nullptr, false);
  if (root.is_discarded()) return errors::Errorf("the schema is not JSON");
  if (Error err = Check(root, "")) return err;
  return Schema(std::move(root));
}

std::vector<Violation> Schema::Validate(const nlohmann::json& document,
                                        const Options& options) const {
  Validator v(options);
  v.Run(root_, document, "");
  return v.Take();
}

}  // namespace ostrel::util::jsonschema
