#include <gtest/gtest.h>

#include "service/config/platform.h"
#include "service/util/json/json.h"

namespace ostrel::config {
namespace {

TEST(ConnectionStrings, InsertFieldsUnchecked) {
  MySQL my{"db", 3306, "root", "p w", "app", ""};
  EXPECT_EQ(my.DSN(), "root:p w@tcp(db:3306)/app?");
  my.Parameters = "charset=utf8mb4";
  EXPECT_EQ(my.DSN(), "root:p w@tcp(db:3306)/app?charset=utf8mb4");

  Postgres pg{"h", 0, "u", "p w", "d", "disable"};
  EXPECT_EQ(pg.DSN(), "host=h port=0 user=u dbname=d password=p w sslmode=disable");

  EXPECT_EQ(Sqlite3{"/var/app.db"}.DSN(), "/var/app.db");
  EXPECT_EQ((MQTT{"", 1883, "u", "p"}.DNS()), "tcp://:1883");
  EXPECT_EQ((RabbitMQ{"mq", 5672, "guest", "secret", "", "ex", "q"}.DNS()),
            "amqp://guest:secret@mq:5672/");
}

TEST(Predicates, CompareExactly) {
  const std::pair<const char*, bool> modes[] = {
      {"debug", true}, {"Debug", false}, {"debug ", false}, {"", false}};
  for (const auto& [mode, want] : modes) {
    Config c;
    c.RunMode = mode;
    EXPECT_EQ(c.IsDebugMode(), want) << mode;
  }
  EXPECT_TRUE(LogHook{"gorm"}.IsGorm());
  EXPECT_TRUE(LogHook{"mongo"}.IsMongo());
  EXPECT_FALSE(LogHook{"Mongo"}.IsMongo());
  EXPECT_FALSE(LogHook{"Mongo"}.IsGorm());
}

TEST(Records, DecodeByFieldNameWithoutRegardToCase) {
  Config c;
  ASSERT_FALSE(util::json::Unmarshal(
      R"({"gzip":{"excludedextentions":[".png"]},"minio":{"usessl":true},"gorm":{"mysql":{"port":3306}}})",
      c));
  ASSERT_TRUE(c.GZIP.ExcludedExtentions.has_value());
  EXPECT_EQ(c.GZIP.ExcludedExtentions->at(0), ".png");
  EXPECT_TRUE(c.Minio.UseSSl);
  EXPECT_EQ(c.Gorm.MySQL.Port, 3306);
  EXPECT_EQ(c.MySQL.Port, 0);
}

}  // namespace
}  // namespace ostrel::config
