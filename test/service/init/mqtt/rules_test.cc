#include "service/init/mqtt/rules.h"

#include <gtest/gtest.h>

#include <string>

namespace ostrel::init::mqtt {
namespace {

TEST(MqttRules, TextsAreWellFormedUtf8WithoutNulOrControlCharacters) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain/ascii-1", ""},
      {"\xc3\xa9t\xc3\xa9 \xe6\xb8\xa9\xe5\xba\xa6 \xf0\x9f\x8c\xa1", ""},  // 2, 3 and 4 bytes
      {std::string(65535, 'x'), ""},
      {std::string(65536, 'x'), "id is longer than 65535 bytes"},
      {std::string("a\0b", 3), "id contains a NUL character"},
      {"\xc0\xae", "id is not valid UTF-8"},          // overlong
      {"\xed\xa0\x80", "id is not valid UTF-8"},      // surrogate
      {"\xf4\x90\x80\x80", "id is not valid UTF-8"},  // beyond U+10FFFF
      {"\xe6\xb8", "id is not valid UTF-8"},          // cut short
      {"\x80", "id is not valid UTF-8"},              // stray continuation
      {"tab\there", "id contains the control character U+0009"},
      {"\x7f", "id contains the control character U+007F"},
      {"\xc2\x85", "id contains the control character U+0085"},
      {"\xef\xbf\xbe", "id contains the non-character U+FFFE"},
      {"\xef\xb7\x90", "id contains the non-character U+FDD0"},
  };
  for (const auto& [value, reason] : cases) {
    EXPECT_EQ(CheckText("id", value).Text(), reason) << value.substr(0, 20);
  }
}

TEST(MqttRules, TopicsPasswordsAndLevels) {
  EXPECT_EQ(CheckTopic("a/b").Text(), "");
  EXPECT_EQ(CheckTopic("/").Text(), "");
  EXPECT_EQ(CheckTopic("").Text(), "topic is empty");
  EXPECT_EQ(CheckTopic("a/+").Text(), "topic contains the wildcard +");
  EXPECT_EQ(CheckTopic("#").Text(), "topic contains the wildcard #");
  EXPECT_EQ(CheckTopic(std::string("a\0b", 3)).Text(), "topic contains a NUL character");

  EXPECT_EQ(CheckPassword("\xff\x01 binary is fine").Text(), "");
  EXPECT_EQ(CheckPassword(std::string("p\0w", 3)).Text(), "password contains a NUL character");
  EXPECT_EQ(CheckPassword(std::string(65536, 'p')).Text(), "password is longer than 65535 bytes");

  for (int qos : {0, 1, 2}) EXPECT_EQ(CheckQos(qos).Text(), "") << qos;
  EXPECT_EQ(CheckQos(3).Text(), "qos 3 is not 0, 1 or 2");
  EXPECT_EQ(CheckQos(255).Text(), "qos 255 is not 0, 1 or 2");
}

TEST(MqttRules, ClientIdSuffixReplacesHostnameAndPid) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"-${pid}", "-4242"},
      {"-${hostname}", "-node-7"},
      {"@${hostname}.${pid}", "@node-7.4242"},
      {"${pid}${pid}", "42424242"},
      {"-worker", "-worker"},
      {"-${PID}-${host}-$pid-${pid", "-${PID}-${host}-$pid-${pid"},  // kept as written
  };
  for (const auto& [pattern, want] : cases) {
    EXPECT_EQ(ExpandClientIdSuffix(pattern, "node-7", 4242), want) << pattern;
  }
}

}  // namespace
}  // namespace ostrel::init::mqtt
