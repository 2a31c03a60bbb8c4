#include "service/init/mqtt/url.h"

#include <gtest/gtest.h>

namespace ostrel::init::mqtt {
namespace {

TEST(BrokerURL, Normalize) {
  EXPECT_EQ(NormalizeBrokerURL(":1883"), "tcp://127.0.0.1:1883");
  EXPECT_EQ(NormalizeBrokerURL("host:1883"), "tcp://host:1883");
  EXPECT_EQ(NormalizeBrokerURL("ssl://host"), "ssl://host");
  EXPECT_EQ(NormalizeBrokerURL(""), "tcp://");
}

TEST(BrokerURL, ParsesSchemesPortsAndCredentials) {
  struct Case {
    std::string url;
    std::string host;
    int port;
    bool tls;
    std::optional<std::string> user, pass;
  };
  const Case cases[] = {
      {"tcp://broker:1884", "broker", 1884, false, {}, {}},
      {"mqtt://broker", "broker", 1883, false, {}, {}},
      {"TCP://broker:", "broker", 1883, false, {}, {}},
      {"ssl://broker", "broker", 8883, true, {}, {}},
      {"mqtts://broker:9000/ignored?x=1", "broker", 9000, true, {}, {}},
      {"mqtt+ssl://broker", "broker", 8883, true, {}, {}},
      {"tls://[::1]:8884", "::1", 8884, true, {}, {}},
      {"tcp://u:p%40ss@broker:1", "broker", 1, false, "u", "p@ss"},
      {"tcp://u@broker", "broker", 1883, false, "u", {}},
      {"tcp://u:@broker", "broker", 1883, false, "u", ""},
      // libmosquitto's form of a local socket: the path as host, port 0.
      {"unix:///run/mosquitto/mqtt.sock", "/run/mosquitto/mqtt.sock", 0, false, {}, {}},
      {"UNIX:///tmp/a b:1", "/tmp/a b:1", 0, false, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto addr = ParseBrokerURL(c.url);
    ASSERT_TRUE(addr.ok()) << addr.error().Text();
    EXPECT_EQ(addr->host, c.host);
    EXPECT_EQ(addr->port, c.port);
    EXPECT_EQ(addr->tls, c.tls);
    EXPECT_EQ(addr->username, c.user);
    EXPECT_EQ(addr->password, c.pass);
  }
}

TEST(BrokerURL, RejectsUnusableURLs) {
  const std::string too_long = "unix:///" + std::string(107, 's');  // sun_path holds 107
  const std::string cases[] = {"tcp://",
                               "ws://broker:80",
                               "unix://",
                               "unix://tmp/s",
                               too_long,
                               "tcp://broker:x1",
                               "tcp://broker:70000",
                               "tcp://broker:0",
                               "tcp://a:b:1883",
                               "tcp://[::1",
                               "tcp://u:%zz@broker",
                               "tcp://bro ker:1",
                               "://broker"};
  for (const auto& url : cases) {
    auto addr = ParseBrokerURL(url);
    EXPECT_FALSE(addr.ok()) << url;
  }
  EXPECT_TRUE(ParseBrokerURL(too_long.substr(0, too_long.size() - 1)).ok());
  // The error names the URL without its password, and its reason does not bring it back.
  const std::pair<const char*, const char*> masked[] = {
      {"ws://u:secret@broker",
       "invalid broker URL \"ws://u:xxxxx@broker\": unsupported scheme \"ws\""},
      {"tcp://u:%zz@broker",
       "invalid broker URL \"tcp://u:xxxxx@broker\": invalid URL escape in the password"},
      {"tcp://%zz:p@broker",
       "invalid broker URL \"tcp://%zz:xxxxx@broker\": invalid URL escape \"%zz\""},
  };
  for (const auto& [url, text] : masked) {
    auto addr = ParseBrokerURL(url);
    ASSERT_FALSE(addr.ok()) << url;
    EXPECT_EQ(addr.error().Text(), text);
  }
}

}  // namespace
}  // namespace ostrel::init::mqtt
