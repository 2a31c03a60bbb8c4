// The schema validator on the keywords it supports, one table row per way a value can break them,
// and its refusal of schemas that use keywords it does not know.
#include "service/util/jsonschema/jsonschema.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using nlohmann::json;
using ostrel::util::jsonschema::Options;
using ostrel::util::jsonschema::Schema;
using ostrel::util::jsonschema::Violation;

// The properties split the keywords between them, so a bad value breaks one rule at a time. "any"
// has an empty schema and accepts every value, and the false at the root turns keys not listed
// here into violations.
const char* const kSchema = R"({
  "$schema": "http://json-schema.org/draft-07/schema#",
  "title": "t", "description": "d",
  "type": "object",
  "properties": {
    "name": {"type": ["string", "null"], "default": "", "examples": ["x"]},
    "count": {"type": "integer", "minimum": 1, "maximum": 3},
    "mode": {"enum": [4, 5, null]},
    "tags": {"type": "array", "items": {"type": "string"}},
    "props": {"type": "object", "additionalProperties": {"type": ["string", "number"]}},
    "any": {}
  },
  "additionalProperties": false
})";

// "path kind message" of each violation, kind u for an unknown key and i otherwise.
std::vector<std::string> Found(const std::string& doc, Options options = {}) {
  auto schema = Schema::Parse(kSchema);
  EXPECT_TRUE(schema.ok()) << schema.error().Text();
  std::vector<std::string> out;
  // json::parse throws on malformed text, so doc has to be valid JSON even where the schema
  // rejects it.
  for (const Violation& v : schema->Validate(json::parse(doc), options)) {
    // The path of the root is empty, so a violation there starts with a space, as in " i [] is not
    // of type object".
    out.push_back(v.path + (v.kind == Violation::Kind::kUnknownKey ? " u " : " i ") + v.message);
  }
  return out;
}

// 3.0 counts as an integer because its fraction is zero, and null passes where the type list or
// the enum names it.
TEST(JsonSchema, ValidDocumentsHaveNoViolations) {
  for (const char* doc : {
           R"({})",
           R"({"name": null, "count": 2, "mode": 5, "tags": ["a"], "props": {"a": 1, "b": "x"}})",
           R"({"count": 3.0, "mode": null, "any": [1, {"z": null}]})",
       }) {
    EXPECT_THAT(Found(doc), ::testing::IsEmpty()) << doc;
  }
}

TEST(JsonSchema, EachKeywordNamesTheValueThatBreaksIt) {
  // Paths are JSON Pointers, so the slash in the key "a/b" is written as ~1. In the last row the
  // violations come in key order, not in the order of the text, because nlohmann::json sorts
  // object keys.
  const struct {
    const char* doc;
    std::vector<std::string> found;
  } cases[] = {
      {R"([])", {" i [] is not of type object"}},
      {R"({"name": 1})", {R"(/name i 1 is not of type ["string","null"])"}},
      {R"({"count": 1.5})", {"/count i 1.5 is not of type integer"}},
      {R"({"count": 0})", {"/count i 0 is less than the minimum 1"}},
      {R"({"count": 4})", {"/count i 4 is greater than the maximum 3"}},
      {R"({"mode": 3})", {"/mode i 3 is not one of [4,5,null]"}},
      {R"({"tags": ["a", 2]})", {"/tags/1 i 2 is not of type string"}},
      {R"({"props": {"ok": 1, "bad": true}})",
       {R"(/props/bad i true is not of type ["string","number"])"}},
      {R"({"nmae": "x", "a/b": 1})",
       {R"(/a~1b u unknown key "a/b")", R"(/nmae u unknown key "nmae")"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Found(c.doc), c.found) << c.doc;
}

// By default COUNT is just an unknown key and its 9 is not measured against count's range. With
// the option it finds count's schema and breaks the maximum, while the path keeps the document's
// spelling.
TEST(JsonSchema, KeysMayBeMatchedWithoutCase) {
  EXPECT_EQ(Found(R"({"COUNT": 9})"), std::vector<std::string>{R"(/COUNT u unknown key "COUNT")"});
  EXPECT_EQ(Found(R"({"COUNT": 9})", {.keysWithoutCase = true}),
            std::vector<std::string>{"/COUNT i 9 is greater than the maximum 3"});
}

// Refusal happens when the schema is parsed, so a rule that would not be enforced cannot pass
// unnoticed. The "pattern" row puts the keyword inside a property, which shows that nested schemas
// are checked too.
TEST(JsonSchema, ASchemaWithAnUnsupportedKeywordIsRefused) {
  for (const char* schema :
       {R"({"type": "object", "required": ["a"]})", R"({"properties": {"a": {"pattern": "x"}}})",
        R"({"type": "text"})", R"({"minimum": "1"})", "not json"}) {
    EXPECT_FALSE(Schema::Parse(schema).ok()) << schema;
  }
}

}  // namespace
