// A JSON Schema validator for the keywords the project's own schemas use (draft-07 meaning):
// type, enum, minimum, maximum, properties, additionalProperties, items and the annotations
// ($schema, $id, title, description, default, examples), which do not constrain. A schema that
// uses any other keyword is refused when it is compiled, so a keyword added to a schema without
// support here is found at once, not silently ignored.
//
// Thread-safety: a Schema is immutable once made; Validate may run on several threads at once.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "service/errors/result.h"

namespace ostrel::util::jsonschema {

// One way a document breaks the schema. path is a JSON pointer to the value ("" for the root).
struct Violation {
  enum class Kind {
    kUnknownKey,  // a member that additionalProperties: false leaves out
    kInvalid,     // every other keyword
  };
  Kind kind = Kind::kInvalid;
  std::string path;
  std::string message;
};

struct Options {
  // Object members are matched to "properties" without regard to case, as the configuration
  // decoders match keys to record fields.
  bool keysWithoutCase = false;
};

class Schema {
 public:
  // Compiles the schema's text; an error names the first keyword or value that is not supported.
  static Result<Schema> Parse(const std::string& text);

  // Every violation of document, in document order.
  std::vector<Violation> Validate(const nlohmann::json& document,
                                  const Options& options = {}) const;

  const nlohmann::json& root() const { return root_; }

 private:
  explicit Schema(nlohmann::json root) : root_(std::move(root)) {}
  nlohmann::json root_;
};

}  // namespace ostrel::util::jsonschema
