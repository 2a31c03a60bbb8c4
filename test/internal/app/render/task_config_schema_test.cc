// The schema of a task's "config" header against the decoder that fills the task record: every
// key the record reads has a schema entry and every schema entry is a key the record reads, and
// the copy built into the binary is the file that is shipped.
#include "internal/app/render/task_config_schema.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>

#include "internal/app/model/entity/mqtt_client_config.h"
#include "service/util/jsonschema/jsonschema.h"

namespace {

using ostrel::app::model::entity::MqttClientConfig;

std::string ShippedSchema() {
  std::ifstream in(std::string(OSTREL_SOURCE_DIR) + "/packaging/task-config.schema.json");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::set<std::string> DecoderKeys() {
  std::set<std::string> keys;
  MqttClientConfig record;
  MqttClientConfig::Fields(record,
                           [&](std::string_view key, auto& /*field*/) { keys.emplace(key); });
  return keys;
}

TEST(TaskConfigSchema, NamesExactlyTheKeysTheDecoderReads) {
  auto schema = ostrel::util::jsonschema::Schema::Parse(ShippedSchema());
  ASSERT_TRUE(schema.ok()) << schema.error().Text();
  std::set<std::string> inSchema;
  for (const auto& [key, entry] : schema->root().at("properties").items()) inSchema.insert(key);
  const std::set<std::string> read = DecoderKeys();
  ASSERT_FALSE(read.empty());
  for (const std::string& key : read) {
    EXPECT_EQ(inSchema.count(key), 1u)
        << "the decoder reads \"" << key << "\"; the schema lacks it";
  }
  for (const std::string& key : inSchema) {
    EXPECT_EQ(read.count(key), 1u) << "the schema names \"" << key << "\"; the decoder ignores it";
  }
  EXPECT_EQ(schema->root().at("additionalProperties"), false) << "unknown keys must be named";
}

TEST(TaskConfigSchema, TheBuiltInCopyIsTheShippedFile) {
  EXPECT_EQ(ostrel::app::render::TaskConfigSchema(), ShippedSchema());
}

}  // namespace
