#include "internal/app/config/config.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>

#include "internal/app/config/loose.h"
#include "test/support/process.h"

namespace ostrel::app::config {
namespace {

using ostrel::testing::MakeTempDir;
using ostrel::testing::RemoveTree;
using ostrel::testing::WriteFile;

// A temporary directory with configuration files, and a fake environment.
class LoadTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = MakeTempDir("ostrel-config"); }
  void TearDown() override { RemoveTree(dir_); }

  std::string Put(const std::string& name, const std::string& text) {
    WriteFile(dir_ + "/" + name, text);
    return dir_ + "/" + name;
  }
  EnvLookup Env() const {
    return [env = env_](const std::string& name) -> std::optional<std::string> {
      auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
  }
  // Loads path; fails the test when loading fails.
  Config MustGet(const std::string& path) {
    Config c;
    auto failure = Load({path}, c, Env(), unknown_keys_);
    EXPECT_FALSE(failure) << failure->err.Text();
    return c;
  }
  LoadError MustFail(const std::string& path) {
    Config c;
    auto failure = Load({path}, c, Env(), unknown_keys_);
    EXPECT_TRUE(failure) << path;
    return failure.value_or(LoadError{});
  }

  std::string dir_;
  std::map<std::string, std::string> env_;
  std::string unknown_keys_;  // the warning of the last load
};

constexpr const char* kYaml = R"(runmode: debug
PrintConfig: true
FlowTypeName: mqtt
LOG:
  level: 5
  Format: json
  HookLevels: [error, warn]
zeebe:
  gatewayaddress: 127.0.0.1:26500
  usePlaintextConnection: true
  streamEnabled: true
Redis:
  Type: cluster
  Addrs:
    - 127.0.0.1:7000
    - 127.0.0.1:7001
  password: secret
  PoolSize: 10
api:
  schema: https
  host: platform:8080
  timeout: 30
MONITOR:
  address: 127.0.0.1:9464
)";

constexpr const char* kJson = R"({"runmode": "debug", "PrintConfig": true, "FlowTypeName": "mqtt",
 "LOG": {"level": 5, "Format": "json", "HookLevels": ["error", "warn"]},
 "zeebe": {"gatewayaddress": "127.0.0.1:26500", "usePlaintextConnection": true,
           "streamEnabled": true},
 "Redis": {"Type": "cluster", "Addrs": ["127.0.0.1:7000", "127.0.0.1:7001"],
           "password": "secret", "PoolSize": 10},
 "api": {"schema": "https", "host": "platform:8080", "timeout": 30},
 "monitor": {"Address": "127.0.0.1:9464"}})";

constexpr const char* kToml = R"(runmode = "debug"
PrintConfig = true
FlowTypeName = "mqtt"
[LOG]
level = 5
Format = "json"
HookLevels = ["error", "warn"]
[zeebe]
gatewayaddress = "127.0.0.1:26500"
usePlaintextConnection = true
streamEnabled = true
[Redis]
Type = "cluster"
Addrs = ["127.0.0.1:7000", "127.0.0.1:7001"]
password = "secret"
PoolSize = 10
[api]
schema = "https"
host = "platform:8080"
timeout = 30
[Monitor]
address = "127.0.0.1:9464"
)";

TEST_F(LoadTest, EachFormatFillsEveryFieldWithoutRegardToCase) {
  for (const auto& [file, text] : std::map<std::string, std::string>{
           {"app.yaml", kYaml}, {"app.yml", kYaml}, {"app.json", kJson}, {"app.toml", kToml}}) {
    SCOPED_TRACE(file);
    const std::string path = Put(file, text);
    const Config c = MustGet(path);
    EXPECT_EQ(c.RunMode, "debug");
    EXPECT_TRUE(c.PrintConfig);
    EXPECT_EQ(c.FlowTypeName, "mqtt");
    EXPECT_EQ(c.Log.Level, 5);
    EXPECT_EQ(c.Log.Format, "json");
    EXPECT_EQ(c.Log.HookLevels, (std::vector<std::string>{"error", "warn"}));
    EXPECT_EQ(c.Zeebe.GatewayAddress, "127.0.0.1:26500");
    EXPECT_TRUE(c.Zeebe.UsePlaintextConnection);
    EXPECT_TRUE(c.Zeebe.StreamEnabled);
    EXPECT_EQ(c.Redis.Type, "cluster");
    EXPECT_EQ(c.Redis.Addrs, (std::vector<std::string>{"127.0.0.1:7000", "127.0.0.1:7001"}));
    EXPECT_EQ(c.Redis.Password, "secret");
    EXPECT_EQ(c.Monitor.Address, "127.0.0.1:9464");
    EXPECT_EQ(c.Redis.PoolSize, 10);
    EXPECT_EQ(c.API.Schema, "https");
    EXPECT_EQ(c.API.Host, "platform:8080");
    EXPECT_EQ(c.API.Timeout, 30);
    // Absent keys keep their zero values; absent lists stay absent.
    EXPECT_EQ(c.Log.Output, "");
    EXPECT_EQ(c.Log.RotationCount, 0u);
    RemoveTree(path);
  }
}

TEST_F(LoadTest, SearchTriesJsonFirstButParsesInTheGivenPathsFormat) {
  // app.json exists beside app.yaml: json is tried first and read as YAML.
  Put("app.yaml", "runmode: from-yaml\n");
  Put("app.json", "runmode: json-name-yaml-text\n");
  EXPECT_EQ(MustGet(dir_ + "/app.yaml").RunMode, "json-name-yaml-text");

  // Without any extension match, the bare base name is tried.
  Put("bare", "runmode: bare\n");
  EXPECT_EQ(MustGet(dir_ + "/bare.yaml").RunMode, "bare");

  // An empty base name keeps the default "config".
  Put("config.toml", "runmode: found-config-toml\n");
  EXPECT_EQ(MustGet(dir_ + "/.yaml").RunMode, "found-config-toml");
}

TEST_F(LoadTest, ABareFileNameIsLookedForInTheWorkingDirectory) {
  const std::filesystem::path before = std::filesystem::current_path();
  std::filesystem::current_path(dir_);
  Put("o.yaml", "runmode: here\n");
  const std::string found = MustGet("o.yaml").RunMode;
  const std::string missing = MustFail("app.yaml").err.Text();
  std::filesystem::current_path(before);
  EXPECT_EQ(found, "here");
  EXPECT_EQ(missing, "Config File \"app\" Not Found in [\"" + dir_ + "\"]");
}

TEST_F(LoadTest, FileFailuresCarryTheLoadersTexts) {
  const LoadError missing = MustFail(dir_ + "/sub/../missing.yaml");
  EXPECT_EQ(missing.stage, LoadError::Stage::kFile);
  EXPECT_EQ(missing.err.Text(), "Config File \"missing\" Not Found in [\"" + dir_ + "\"]");

  Put("app.ini", "runmode=x\n");
  EXPECT_EQ(MustFail(dir_ + "/app.ini").err.Text(), "Unsupported Config Type \"ini\"");

  for (const auto& [file, text] :
       std::map<std::string, std::string>{{"broken.json", "{\"runmode\": "},
                                          {"broken.yaml", "a: [1, 2\n"},
                                          {"broken.toml", "a = \n"},
                                          {"list.yaml", "- 1\n- 2\n"}}) {
    Put(file, text);
    const LoadError e = MustFail(dir_ + "/" + file);
    EXPECT_EQ(e.stage, LoadError::Stage::kFile) << file;
    EXPECT_EQ(e.err.Text().rfind("While parsing config: ", 0), 0u) << file << ": " << e.err.Text();
  }
}

TEST_F(LoadTest, AFileFoundButNotOpenedFailsWithTheSystemsReason) {
  // A socket is not a directory, so the search takes it; opening it fails.
  const std::string path = dir_ + "/app.yaml";
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  const LoadError e = MustFail(path);
  ::close(fd);
  EXPECT_EQ(e.stage, LoadError::Stage::kFile);
  EXPECT_EQ(e.err.Text(), "open " + path + ": no such device or address");
}

TEST_F(LoadTest, FilesNestedTooDeeplyFailToLoad) {
  constexpr size_t kDepth = 30000;
  const std::string lists = std::string(kDepth, '[') + std::string(kDepth, ']');
  std::string dotted = "a";
  for (size_t i = 1; i < kDepth; ++i) dotted += ".a";
  std::string dashes;
  for (size_t i = 0; i < kDepth; ++i) dashes += "- ";
  const std::pair<std::string, std::string> files[] = {
      {"json.json", R"({"api":)" + lists + "}"},   {"yaml.yaml", "api: " + lists + "\n"},
      {"yml.yml", "api:\n" + dashes + "1\n"},      {"lists.toml", "api = " + lists + "\n"},
      {"table.toml", "[" + dotted + "]\nx = 1\n"}, {"key.toml", dotted + " = 1\n"},
  };
  for (const auto& [file, text] : files) {
    const LoadError e = MustFail(Put(file, text));
    EXPECT_EQ(e.stage, LoadError::Stage::kFile) << file;
    EXPECT_EQ(e.err.Text().rfind("While parsing config: ", 0), 0u) << file << ": " << e.err.Text();
    EXPECT_NE(e.err.Text().find("nested"), std::string::npos) << file << ": " << e.err.Text();
  }
}

TEST_F(LoadTest, DecodesLooselyAndNamesTheKeyThatCannotBeConverted) {
  const std::string path = Put("app.yaml", R"(runmode: 5
printconfig: "1"
flowtypename: true
log: {level: "7", rotationsize: "0x10", rotationcount: 3.9, hookmaxthread: 2.5, hooklevels: error}
zeebe: {useplaintextconnection: "false", streamenabled: "1"}
redis: {addrs: "a:1,b:2", poolsize: "12"}
api: {timeout: "45", host: 8080}
)");
  const Config c = MustGet(path);
  EXPECT_EQ(c.RunMode, "5");
  EXPECT_TRUE(c.PrintConfig);
  EXPECT_EQ(c.FlowTypeName, "1");
  EXPECT_EQ(c.Log.Level, 7);
  EXPECT_EQ(c.Log.RotationSize, 16);
  EXPECT_EQ(c.Log.RotationCount, 3u);
  EXPECT_EQ(c.Log.HookMaxThread, 2);
  EXPECT_EQ(c.Log.HookLevels, (std::vector<std::string>{"error"}));
  EXPECT_FALSE(c.Zeebe.UsePlaintextConnection);
  EXPECT_TRUE(c.Zeebe.StreamEnabled);
  EXPECT_EQ(c.Redis.Addrs, (std::vector<std::string>{"a:1", "b:2"}));
  EXPECT_EQ(c.Redis.PoolSize, 12);
  EXPECT_EQ(c.API.Timeout, 45);
  EXPECT_EQ(c.API.Host, "8080");

  const struct {
    const char* yaml;
    const char* error;
  } failures[] = {
      {"api: {timeout: abc}",
       "cannot parse 'API.Timeout' as int: strconv.ParseInt: parsing \"abc\": invalid syntax"},
      {"printconfig: maybe",
       "cannot parse 'PrintConfig' as bool: strconv.ParseBool: parsing \"maybe\": invalid syntax"},
      {"log: {rotationcount: -1}", "cannot parse 'Log.RotationCount', -1 overflows uint"},
      {"redis: {addrs: {a: 1}}", "'Redis.Addrs': source data must be an array or slice, got map"},
      {"zeebe: text", "'Zeebe' expected a map, got 'string'"},
      {"runmode: [a]", "'RunMode' expected type 'string', got unconvertible type '[]interface {}'"},
  };
  for (const auto& f : failures) {
    const std::string bad = Put("bad.yaml", f.yaml);
    const LoadError e = MustFail(bad);
    EXPECT_EQ(e.stage, LoadError::Stage::kDecode) << f.yaml;
    EXPECT_EQ(e.err.Text(), f.error) << f.yaml;
  }
}

// Keys match without regard to case in every format; a key that matches no setting is named, as
// the file writes it, in the one warning, with the setting it is a slip from when there is one.
TEST_F(LoadTest, UnknownKeysAreNamedInOneWarningWithTheNearestKnownKey) {
  const std::pair<std::string, std::string> files[] = {
      {"a.yaml", R"(FLOWTYPENAME: mqtt
Zeeebe: {GatewayAddress: g:1}
zeebe: {maxjobsACTIVE: 8, MaxJobActive: 9, tenant: a}
log: {levle: 5}
Extra: 1
)"},
      {"b.json", R"({"FLOWTYPENAME": "mqtt", "Zeeebe": {"GatewayAddress": "g:1"},
 "zeebe": {"maxjobsACTIVE": 8, "MaxJobActive": 9, "tenant": "a"}, "log": {"levle": 5},
 "Extra": 1})"},
      {"c.toml", R"(FLOWTYPENAME = "mqtt"
Extra = 1
[Zeeebe]
GatewayAddress = "g:1"
[zeebe]
maxjobsACTIVE = 8
MaxJobActive = 9
tenant = "a"
[log]
levle = 5
)"},
  };
  for (const auto& [file, text] : files) {
    SCOPED_TRACE(file);
    const Config c = MustGet(Put(file, text));
    EXPECT_EQ(c.FlowTypeName, "mqtt");
    EXPECT_EQ(c.Zeebe.MaxJobsActive, 8);
    EXPECT_EQ(unknown_keys_,
              "unknown configuration keys are ignored: `Extra`, `Zeeebe` (did you mean `Zeebe`?), "
              "`log.levle` (did you mean `Level`?), `zeebe.MaxJobActive` (did you mean "
              "`MaxJobsActive`?), `zeebe.tenant`");
  }
  MustGet(Put("known.yaml", "runmode: x\nREDIS: {addrs: [a:1]}\nmonitor: {ADDRESS: a:1}\n"));
  EXPECT_EQ(unknown_keys_, "");
}

TEST_F(LoadTest, EnvironmentOverridesKeysTheFileHoldsAndHidesSections) {
  const std::string path = Put("app.yaml", R"(FlowTypeName: mqtt
Log: {Level: 4, Format: text}
Redis: {Addrs: [a:1], Password: p}
Zeebe: {GatewayAddress: g:1}
)");
  env_ = {{"FLOWTYPENAME", "other"},  {"RUNMODE", "not-in-file"}, {"LOG.LEVEL", "6"},
          {"REDIS.ADDRS", "x:1,y:2"}, {"ZEEBE", "hide"},          {"LOG.FORMAT", ""}};
  Config c = MustGet(path);
  EXPECT_EQ(c.FlowTypeName, "other");
  EXPECT_EQ(c.RunMode, "");  // the file has no RunMode key
  EXPECT_EQ(c.Log.Level, 6);
  EXPECT_EQ(c.Log.Format, "text");  // an empty variable is ignored
  EXPECT_EQ(c.Redis.Addrs, (std::vector<std::string>{"x:1", "y:2"}));
  EXPECT_EQ(c.Redis.Password, "p");
  EXPECT_EQ(c.Zeebe.GatewayAddress, "");  // section hidden

  // A key's own variable wins over the one that hides its section.
  env_ = {{"REDIS", "hide"}, {"REDIS.PASSWORD", "q"}};
  c = MustGet(path);
  EXPECT_EQ(c.Redis.Password, "q");
  EXPECT_FALSE(c.Redis.Addrs.has_value());
}

TEST_F(LoadTest, UnderscoreOverridesBesideDottedOnesAndTheDottedFormWins) {
  const std::string path = Put("app.yaml", R"(Log: {Level: 4, Format: text}
Redis: {Addrs: [a:1], Password: p}
Zeebe: {GatewayAddress: g:1}
)");
  struct Case {
    std::map<std::string, std::string> env;
    int64_t level;
    std::string gateway;
    std::vector<std::string> addrs;
  };
  for (const Case& c : {
           Case{{{"LOG_LEVEL", "6"}, {"ZEEBE_GATEWAYADDRESS", "u:2"}, {"REDIS_ADDRS", "x:1,y:2"}},
                6,
                "u:2",
                {"x:1", "y:2"}},
           Case{{{"LOG_LEVEL", "6"}, {"LOG.LEVEL", "2"}}, 2, "g:1", {"a:1"}},
           Case{{{"LOG_LEVEL", ""}, {"LOG.LEVEL", ""}}, 4, "g:1", {"a:1"}},
           // A section variable still hides its section; a key's own variable still wins.
           Case{{{"ZEEBE", "hide"}, {"REDIS", "hide"}, {"REDIS_ADDRS", "z:9"}}, 4, "", {"z:9"}},
       }) {
    env_ = c.env;
    const Config got = MustGet(path);
    EXPECT_EQ(got.Log.Level, c.level);
    EXPECT_EQ(got.Zeebe.GatewayAddress, c.gateway);
    EXPECT_EQ(got.Redis.Addrs.value_or(std::vector<std::string>{}), c.addrs);
  }
  // As with the dotted form, a key the file lacks cannot be supplied.
  env_ = {{"RUNMODE", "x"}, {"API_HOST", "h:1"}, {"ZEEBE_STREAMENABLED", "true"}};
  EXPECT_EQ(MustGet(path).API.Host, "");
  EXPECT_FALSE(MustGet(path).Zeebe.StreamEnabled);
  // A Zeebe switch the file holds, in either form.
  const std::string streaming = Put("stream.yaml", "Zeebe: {StreamEnabled: false}\n");
  for (const char* name : {"ZEEBE_STREAMENABLED", "ZEEBE.STREAMENABLED"}) {
    env_ = {{name, "true"}};
    EXPECT_TRUE(MustGet(streaming).Zeebe.StreamEnabled) << name;
  }
}

TEST_F(LoadTest, TheZeebeClientVariablesFillTheirKeysBelowTheKeysOwnOverride) {
  const std::string none = Put("none.yaml", "FlowTypeName: mqtt\n");
  // As the SaaS console's credentials file has them.
  env_ = {{"ZEEBE_ADDRESS", "abc.bru-2.zeebe.camunda.io:443"},
          {"ZEEBE_CLIENT_ID", "id-1"},
          {"ZEEBE_CLIENT_SECRET", "secret-1"},
          {"ZEEBE_AUTHORIZATION_SERVER_URL", "https://login.example/oauth/token"},
          {"ZEEBE_TOKEN_AUDIENCE", "zeebe.camunda.io"},
          {"ZEEBE_TOKEN_SCOPE", "scope-1"},
          {"ZEEBE_CA_CERTIFICATE_PATH", "/etc/ca.pem"},
          {"ZEEBE_KEEP_ALIVE", "30000"},
          {"CAMUNDA_CLIENT_ID", "id-2"},
          {"CAMUNDA_OAUTH_URL", "https://other/oauth/token"}};
  Config c = MustGet(none);
  EXPECT_EQ(c.Zeebe.GatewayAddress, "abc.bru-2.zeebe.camunda.io:443");
  EXPECT_EQ(c.Zeebe.ClientId, "id-1");  // the ZEEBE_ name wins over its alias
  EXPECT_EQ(c.Zeebe.ClientSecret, "secret-1");
  EXPECT_EQ(c.Zeebe.AuthorizationServerUrl, "https://login.example/oauth/token");
  EXPECT_EQ(c.Zeebe.TokenAudience, "zeebe.camunda.io");
  EXPECT_EQ(c.Zeebe.TokenScope, "scope-1");
  EXPECT_EQ(c.Zeebe.CaCertificatePath, "/etc/ca.pem");
  EXPECT_EQ(c.Zeebe.KeepAlive, "30000");
  EXPECT_FALSE(c.Zeebe.UsePlaintextConnection);

  // The aliases alone; a variable wins over the file; the key's own override wins over both.
  const std::string file = Put("file.yaml", R"(Zeebe:
  GatewayAddress: file:1
  ClientId: file-id
  UsePlaintextConnection: false
  TokenAudience: file-audience
)");
  env_ = {{"CAMUNDA_CLIENT_ID", "camunda-id"},
          {"CAMUNDA_CLIENT_SECRET", "camunda-secret"},
          {"CAMUNDA_OAUTH_URL", "http://127.0.0.1:1/token"},
          {"CAMUNDA_TOKEN_AUDIENCE", "camunda-audience"},
          {"ZEEBE_INSECURE_CONNECTION", "true"},
          {"ZEEBE_ADDRESS", "env:2"},
          {"ZEEBE.GATEWAYADDRESS", "dotted:3"},
          {"ZEEBE_TOKENAUDIENCE", "underscore-audience"}};
  c = MustGet(file);
  EXPECT_EQ(c.Zeebe.ClientId, "camunda-id");
  EXPECT_EQ(c.Zeebe.ClientSecret, "camunda-secret");
  EXPECT_EQ(c.Zeebe.AuthorizationServerUrl, "http://127.0.0.1:1/token");
  EXPECT_EQ(c.Zeebe.TokenAudience, "underscore-audience");
  EXPECT_TRUE(c.Zeebe.UsePlaintextConnection);
  EXPECT_EQ(c.Zeebe.GatewayAddress, "dotted:3");
}

// The names of the Camunda 8.8 SDKs: Basic authentication, and the address and TLS aliases, which
// the ZEEBE_ names win over and the key's own override wins over in turn.
TEST_F(LoadTest, TheCamunda88VariablesFillTheirKeysAndTheZeebeNamesWinOverThem) {
  const std::string none = Put("none.yaml", "FlowTypeName: mqtt\n");
  env_ = {{"CAMUNDA_AUTH_STRATEGY", "BASIC"},
          {"CAMUNDA_BASIC_AUTH_USERNAME", "demo"},
          {"CAMUNDA_BASIC_AUTH_PASSWORD", "pw-1"},
          {"ZEEBE_GRPC_ADDRESS", "grpcs://cluster.example:443"},
          {"CAMUNDA_SECURE_CONNECTION", "false"},
          {"CAMUNDA_CUSTOM_ROOT_CERT_PATH", "/etc/ca.pem"},
          {"CAMUNDA_CUSTOM_CERT_CHAIN_PATH", "/etc/client.pem"},
          {"CAMUNDA_CUSTOM_PRIVATE_KEY_PATH", "/etc/client.key"}};
  Config c = MustGet(none);
  EXPECT_EQ(c.Zeebe.AuthStrategy, "BASIC");
  EXPECT_EQ(c.Zeebe.BasicAuthUsername, "demo");
  EXPECT_EQ(c.Zeebe.BasicAuthPassword, "pw-1");
  EXPECT_EQ(c.Zeebe.GatewayAddress, "cluster.example:443");
  EXPECT_FALSE(c.Zeebe.UsePlaintextConnection);  // the address's scheme wins over the flag
  EXPECT_EQ(c.Zeebe.CaCertificatePath, "/etc/ca.pem");
  EXPECT_EQ(c.Zeebe.ClientCertificatePath, "/etc/client.pem");
  EXPECT_EQ(c.Zeebe.ClientKeyPath, "/etc/client.key");

  const struct {
    std::map<std::string, std::string> env;
    std::string gateway;
    bool plaintext;
  } cases[] = {
      {{{"ZEEBE_GRPC_ADDRESS", "grpc://127.0.0.1:26500"}}, "127.0.0.1:26500", true},
      {{{"ZEEBE_GRPC_ADDRESS", "gw:1"}, {"CAMUNDA_SECURE_CONNECTION", "false"}}, "gw:1", true},
      {{{"CAMUNDA_SECURE_CONNECTION", "true"}}, "file:1", false},
      {{{"ZEEBE_GRPC_ADDRESS", "grpc://alias:1"},
        {"ZEEBE_ADDRESS", "zeebe:2"},
        {"ZEEBE_INSECURE_CONNECTION", "false"}},
       "zeebe:2",
       false},
      {{{"ZEEBE_GRPC_ADDRESS", "grpc://alias:1"}, {"ZEEBE_GATEWAYADDRESS", "own:3"}},
       "own:3",
       true},
  };
  const std::string file = Put("file.yaml", "Zeebe: {GatewayAddress: file:1}\n");
  for (const auto& k : cases) {
    env_ = k.env;
    c = MustGet(file);
    EXPECT_EQ(c.Zeebe.GatewayAddress, k.gateway) << k.gateway;
    EXPECT_EQ(c.Zeebe.UsePlaintextConnection, k.plaintext) << k.gateway;
  }
  // A secure flag that is no boolean is refused, naming the key it fills.
  env_ = {{"CAMUNDA_SECURE_CONNECTION", "maybe"}};
  const std::string refused = MustFail(none).err.Text();
  EXPECT_NE(refused.find("Zeebe.UsePlaintextConnection"), std::string::npos) << refused;
}

TEST(PrintWithJSON, MasksThePasswordOfEveryURL) {
  Config c;
  c.Zeebe.AuthorizationServerUrl = "http://user:pw-token@login/oauth/token";
  c.Zeebe.GatewayAddress = "user:pw-gateway@gw:26500";
  c.API.Host = "http://user:pw-api@api:9000";
  c.Redis.Addrs = std::vector<std::string>{"h:1", "user:pw-redis@h:2"};
  std::ostringstream out;
  PrintWithJSON(c, out);
  const std::string text = out.str();
  for (const char* shown : {"http://user:xxxxx@login/oauth/token", "user:xxxxx@gw:26500",
                            "http://user:xxxxx@api:9000", "\"h:1\"", "user:xxxxx@h:2"}) {
    EXPECT_NE(text.find(shown), std::string::npos) << shown << " in " << text;
  }
  EXPECT_EQ(text.find("pw-"), std::string::npos) << text;
  // The configuration in use keeps its values.
  EXPECT_EQ(c.API.Host, "http://user:pw-api@api:9000");
}

TEST_F(LoadTest, SecretsDirDefaultsToSystemdsCredentialsAndAnEmptyPrefixIsRefused) {
  const std::string none = Put("none.yaml", "FlowTypeName: mqtt\n");
  EXPECT_EQ(MustGet(none).Secrets.Dir, "");
  env_ = {{"CREDENTIALS_DIRECTORY", "/run/credentials/ostrel.service"}};
  EXPECT_EQ(MustGet(none).Secrets.Dir, "/run/credentials/ostrel.service");
  // The file's own key, and then the key's override, win over systemd's directory.
  const std::string named = Put("named.yaml", "Secrets:\n  Dir: /etc/ostrel/secrets\n");
  EXPECT_EQ(MustGet(named).Secrets.Dir, "/etc/ostrel/secrets");
  env_["SECRETS_DIR"] = "/srv/secrets";
  EXPECT_EQ(MustGet(named).Secrets.Dir, "/srv/secrets");

  const std::string prefixed = Put("prefixed.yaml", "Secrets:\n  EnvPrefix: OSTREL_SECRET_\n");
  EXPECT_EQ(MustGet(prefixed).Secrets.EnvPrefix, "OSTREL_SECRET_");
  for (const char* text : {"Secrets:\n  EnvPrefix: \"\"\n", "Secrets:\n  EnvPrefix:\n"}) {
    const LoadError refused = MustFail(Put("empty.yaml", text));
    EXPECT_EQ(refused.stage, LoadError::Stage::kDecode) << text;
    EXPECT_NE(refused.err.Text().find("Secrets.EnvPrefix"), std::string::npos)
        << refused.err.Text();
  }
}

TEST(PrintWithJSON, PrintsFieldOrderWithOneSpaceIndentAndMasksThePassword) {
  Config c;
  c.RunMode = "debug";
  c.FlowTypeName = "a<b";
  c.Redis.Password = "secret";
  c.Redis.Addrs = std::vector<std::string>{"h:1"};
  c.Zeebe.ClientId = "worker";
  c.Zeebe.ClientSecret = "zb-secret";
  c.Zeebe.BasicAuthUsername = "demo";
  c.Zeebe.BasicAuthPassword = "basic-pw";
  c.MQTT.CAFile = "/etc/ostrel/ca.pem";
  c.MQTT.ClientIdSuffix = "-${pid}";
  c.Secrets.Dir = "/run/credentials/ostrel.service";
  std::ostringstream out;
  PrintWithJSON(c, out);
  EXPECT_EQ(out.str(), R"({
 "RunMode": "debug",
 "PrintConfig": false,
 "FlowTypeName": "a\u003cb",
 "Log": {
  "Level": 0,
  "Format": "",
  "Output": "",
  "OutputFile": "",
  "MaxAge": 0,
  "RotationTime": 0,
  "RotationSize": 0,
  "RotationCount": 0,
  "EnableHook": false,
  "HookLevels": null,
  "Hook": "",
  "HookMaxThread": 0,
  "HookMaxBuffer": 0
 },
 "Zeebe": {
  "GatewayAddress": "",
  "UsePlaintextConnection": false,
  "ClientId": "worker",
  "ClientSecret": "******",
  "AuthorizationServerUrl": "",
  "TokenAudience": "",
  "TokenScope": "",
  "BasicAuthUsername": "demo",
  "BasicAuthPassword": "******",
  "AuthStrategy": "",
  "CaCertificatePath": "",
  "ClientCertificatePath": "",
  "ClientKeyPath": "",
  "OverrideAuthority": "",
  "KeepAlive": "45s",
  "WorkerName": "default",
  "JobTimeout": "5m",
  "MaxJobsActive": 32,
  "Concurrency": 4,
  "PollInterval": "100ms",
  "RequestTimeout": "10s",
  "RetryBackoff": "0",
  "TenantIds": null,
  "StreamEnabled": false,
  "StreamWindow": 8,
  "StreamCount": 1
 },
 "Redis": {
  "Type": "",
  "Addrs": [
   "h:1"
  ],
  "Password": "******",
  "PoolSize": 0
 },
 "API": {
  "Schema": "",
  "Host": "",
  "Timeout": 0
 },
 "Monitor": {
  "Address": ""
 },
 "MQTT": {
  "CAFile": "/etc/ostrel/ca.pem",
  "CertFile": "",
  "KeyFile": "",
  "ClientIdSuffix": "-${pid}",
  "IdleSweep": "60s",
  "ProtocolVersion": 4,
  "JobProperties": true,
  "ALPN": ""
 },
 "Secrets": {
  "Dir": "/run/credentials/ostrel.service",
  "EnvPrefix": ""
 }
}
)");
  EXPECT_EQ(c.Redis.Password, "secret");  // the record itself is untouched
  EXPECT_EQ(c.Zeebe.ClientSecret, "zb-secret");
  EXPECT_EQ(c.Zeebe.BasicAuthPassword, "basic-pw");

  c.Redis.Password.clear();
  c.Zeebe.ClientSecret.clear();
  c.Zeebe.BasicAuthPassword.clear();
  std::ostringstream empty;
  PrintWithJSON(c, empty);
  EXPECT_NE(empty.str().find("\"Password\": \"\","), std::string::npos);
  EXPECT_NE(empty.str().find("\"ClientSecret\": \"\","), std::string::npos);
  EXPECT_NE(empty.str().find("\"BasicAuthPassword\": \"\","), std::string::npos);
}

TEST(Config, IsDebugModeComparesExactly) {
  Config c;
  for (const auto& [mode, want] : std::map<std::string, bool>{
           {"debug", true}, {"Debug", false}, {"DEBUG", false}, {"", false}, {"release", false}}) {
    c.RunMode = mode;
    EXPECT_EQ(c.IsDebugMode(), want) << mode;
  }
}

TEST(MustLoad, LoadsOnlyOnce) {
  const std::string dir = MakeTempDir("ostrel-mustload");
  WriteFile(dir + "/first.yaml", "runmode: first\n");
  WriteFile(dir + "/second.yaml", "runmode: second\n");
  MustLoad({dir + "/first.yaml"});
  MustLoad({dir + "/second.yaml"});
  EXPECT_EQ(C.RunMode, "first");
  RemoveTree(dir);
}

}  // namespace
}  // namespace ostrel::app::config
