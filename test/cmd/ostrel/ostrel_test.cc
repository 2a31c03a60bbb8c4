// Process tests of the built ostrel binary: command line, configuration failures, start, signals
// and the orderly stop, with their output and exit statuses.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "test/support/process.h"
#include "test/support/redis_server.h"

namespace {

using namespace std::chrono_literals;
using ostrel::testing::ChildProcess;
using ostrel::testing::MakeTempDir;
using ostrel::testing::ReadFile;
using ostrel::testing::RemoveTree;
using ostrel::testing::WaitUntil;
using ostrel::testing::WriteFile;

constexpr const char* kBinary = OSTREL_BINARY;

// A death by signal becomes 128 plus its number, as in a shell: SIGTERM (15) gives 143, which
// cannot pass for a clean 0. A wait status of -1 comes out as 255, so it matches neither 0 nor 1.
int ExitStatus(int wait_status) {
  return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
}

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Each test has its own temporary directory, which is also the working directory of the processes
// it starts. That is why a relative "etc/app.yaml" finds the file PutConfig wrote.
class OstrelProcess : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = MakeTempDir("ostrel-process"); }

  // The peers a start needs: a real Redis (with a password, which the printout must mask) and a
  // gateway address; the engine client does not wait for its gateway.
  std::string Peers() {
    // Redis starts with the first call and is shared by later ones, so tests that never ask for
    // peers do not wait for it.
    if (redis_.port() == 0) {
      EXPECT_TRUE(redis_.Start("secret"));
    }
    // The text holds whole top-level sections and goes at the end of a configuration, which must
    // not have a zeebe or redis section of its own.
    return "zeebe:\n  gatewayaddress: 127.0.0.1:" + std::to_string(ostrel::testing::FreePort()) +
           "\n  useplaintextconnection: true\nredis:\n  addrs: " + redis_.addr() +
           "\n  password: secret\n";
  }
  void TearDown() override { RemoveTree(dir_); }

  // The status is the exit status or 128 plus the signal number. It is -1 when the process did not
  // end in time.
  struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
  };

  // Runs the binary in the temporary directory until it ends (bounded).
  Outcome RunToEnd(const std::vector<std::string>& args, const std::string& tag = "run") {
    std::vector<std::string> argv{kBinary};
    argv.insert(argv.end(), args.begin(), args.end());
    // The tag names the output files, so a test that runs the binary several times gives each run
    // its own.
    const std::string out = dir_ + "/" + tag + ".out";
    const std::string err = dir_ + "/" + tag + ".err";
    ChildProcess p;
    // A non-fatal check, since gtest's fatal ones need a function that returns void.
    EXPECT_TRUE(p.Start(argv, out, err, {}, dir_));
    const int status = p.Wait(20s);
    EXPECT_NE(status, -1) << "ostrel did not end";
    // -1 is passed on as it is, because ExitStatus would turn it into 255.
    return {status == -1 ? -1 : ExitStatus(status), ReadFile(out), ReadFile(err)};
  }

  // The result of mkdir is ignored: from the second call on, the directory is already there.
  void PutConfig(const std::string& name, const std::string& text) {
    ::mkdir((dir_ + "/etc").c_str(), 0755);
    WriteFile(dir_ + "/etc/" + name, text);
  }

  std::string dir_;
  ostrel::testing::RedisServer redis_;
};

TEST_F(OstrelProcess, CommandLine) {
  // No configuration file is written for any row, not even for the one that names etc/app.yaml:
  // each run must end at the command line.
  const struct {
    std::vector<std::string> args;
    int status;
    std::string out_prefix;  // stdout starts with it
    bool help;               // stdout holds the help text
    std::string err_part;    // stderr holds it ("" means stderr is empty)
  } cases[] = {
      {{}, 1, "Quorix流程mqtt客户端服务", true, R"(Required flag \"conf\" not set)"},
      {{"-v"}, 0, "ostrel version v3.0.5\n", false, ""},
      {{"--version"}, 0, "ostrel version v3.0.5\n", false, ""},
      {{"-h"}, 0, "Quorix流程mqtt客户端服务", true, ""},
      {{"--help"}, 0, "Quorix流程mqtt客户端服务", true, ""},
      {{"--bogus", "-c", "etc/app.yaml"}, 1, "Incorrect Usage. ", true, "--bogus"},
      {{"-c"}, 1, "Incorrect Usage. ", true, "--conf"},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    SCOPED_TRACE("ostrel " + shown);
    const Outcome o = RunToEnd(c.args, "cli" + std::to_string(n++));
    EXPECT_EQ(o.status, c.status);
    // rfind with position 0 tries only the start of the text, so this is a "starts with" check.
    EXPECT_EQ(o.out.rfind(c.out_prefix, 0), 0u) << o.out;
    if (c.help) {
      for (const char* part : {"Usage: ostrel", "-c,--conf", "配置文件(.json,.yaml,.toml)",
                               "-h,--help", "-v,--version", "v3.0.5", "render"}) {
        EXPECT_TRUE(Contains(o.out, part)) << part << " missing in:\n" << o.out;
      }
    } else {
      // Without the help text the prefix is the whole output, so a version request prints its one
      // line and nothing more.
      EXPECT_EQ(o.out, c.out_prefix);
    }
    if (c.err_part.empty()) {
      EXPECT_EQ(o.err, "");
    } else {
      EXPECT_TRUE(Contains(o.err, "level=error")) << o.err;
      EXPECT_TRUE(Contains(o.err, c.err_part)) << o.err;
      EXPECT_TRUE(Contains(o.err, "tag=__main__")) << o.err;
    }
    // Nothing starts: no start line.
    EXPECT_FALSE(Contains(o.err, "服务启动")) << o.err;
  }
}

TEST_F(OstrelProcess, ConfigurationFailuresWriteTheFatalLineAndExitWithOne) {
  // The pattern covers only the form of the time stamp. regex_match has to match all of stderr, so
  // an extra line before or after the fatal one fails the test.
  const std::string stamp = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )";
  // The relative directory is resolved against the working directory.
  Outcome o = RunToEnd({"--conf", "./etc/app.yaml"}, "missing");
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_TRUE(std::regex_match(
      o.err, std::regex(stamp + "Fatal error config file:  Config File \"app\" Not Found in \\[\"" +
                        dir_ + "/etc\"\\]\n")))
      << o.err;

  // The file spells the keys in lower case, while the message expected below names the setting as
  // API.Timeout.
  PutConfig("app.yaml", "runmode: test\napi:\n  timeout: abc\n");
  o = RunToEnd({"-c", "./etc/app.yaml"}, "decode");
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_TRUE(std::regex_match(
      o.err, std::regex(stamp + "unable to decode into struct:  cannot parse 'API\\.Timeout' as "
                                "int: strconv\\.ParseInt: parsing \"abc\": invalid syntax\n")))
      << o.err;
}

// A value the service cannot mean ends the start with the key's name, whichever part refuses it;
// nothing is logged past the refusal.
TEST_F(OstrelProcess, AValueOutOfItsRangeOrOfTheWrongTypeEndsTheStartNamingTheKey) {
  // Each yaml is the whole file. A type name that is empty and one that is left out must give the
  // same message, and -1 lies just below both ranges.
  const struct {
    std::string yaml;
    std::string says;
  } cases[] = {
      {"flowtypename: mqtt\nlog:\n  level: -1\n",
       "msg=\"Log.Level: -1 is out of range [0, 4294967295]\""},
      {"flowtypename: \"\"\nlog:\n  level: 4\n", "msg=\"FlowTypeName: must not be empty\""},
      {"log:\n  level: 4\n", "msg=\"FlowTypeName: must not be empty\""},
      {"flowtypename: mqtt\napi:\n  timeout: -1\n",
       "msg=\"API.Timeout: -1 is out of range [0, 86400]\""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    PutConfig("app.yaml", c.yaml);
    const Outcome o = RunToEnd({"-c", "etc/app.yaml"}, "bad" + std::to_string(n++));
    EXPECT_EQ(o.status, 1);
    EXPECT_TRUE(Contains(o.err, c.says)) << o.err;
    EXPECT_FALSE(Contains(o.err, "level=debug")) << o.err;
  }
}

// A misspelt key is named in one warning line, with the key it is a slip from, and the start goes
// on: here to the check of the job type, which the file left out.
TEST_F(OstrelProcess, MisspeltKeysAreNamedInOneWarningAndTheStartGoesOn) {
  // Two slips at different depths: a misspelt section and a misspelt key inside a correct section,
  // which the warning names with its path. The missing flowtypename then ends the run at a known
  // line, so no peers are needed.
  PutConfig("app.yaml",
            "log:\n  level: 4\nZeeebe:\n  gatewayaddress: g:1\nzeebe:\n  MaxJobActive: 9\n");
  const Outcome o = RunToEnd({"-c", "etc/app.yaml"}, "misspelt");
  EXPECT_EQ(o.status, 1);
  const size_t warned = o.err.find(
      "level=warning msg=\"unknown configuration keys are ignored: `Zeeebe` (did you mean "
      "`Zeebe`?), `zeebe.MaxJobActive` (did you mean `MaxJobsActive`?)\"");
  const size_t went_on = o.err.find("msg=\"FlowTypeName: must not be empty\"");
  ASSERT_NE(warned, std::string::npos) << o.err;
  ASSERT_NE(went_on, std::string::npos) << o.err;
  EXPECT_LT(warned, went_on);
  // The first and the last occurrence are at the same place, so there is exactly one.
  EXPECT_EQ(o.err.find("unknown configuration keys"), o.err.rfind("unknown configuration keys"))
      << "one warning line: " << o.err;
}

TEST_F(OstrelProcess, AConfigurationNestedTooDeeplyEndsTheStartWithOne) {
  // The brackets balance, so the text is well formed and only its depth can be refused. The same
  // text serves as a JSON array and as a YAML flow sequence.
  const std::string lists = std::string(30000, '[') + std::string(30000, ']');
  // The loop adds 29,999 parts to the first one. As a TOML table header the 30,000 parts mean one
  // table inside another, all the way down.
  std::string dotted = "a";
  for (int i = 1; i < 30000; ++i) dotted += ".a";
  const std::pair<std::string, std::string> files[] = {
      {"json.json", R"({"runmode":"test","api":)" + lists + "}"},
      {"yaml.yaml", "runmode: test\napi: " + lists + "\n"},
      {"toml.toml", "runmode = 'test'\n[" + dotted + "]\nx = 1\n"},
  };
  for (const auto& [file, text] : files) {
    PutConfig(file, text);
    const Outcome o = RunToEnd({"-c", "./etc/" + file}, file);
    // A parser that ran out of stack would die by a signal and show as 128 or more (139 for
    // SIGSEGV), not as 1.
    EXPECT_EQ(o.status, 1) << file;
    EXPECT_TRUE(Contains(o.err, " Fatal error config file:  While parsing config: ")) << o.err;
    EXPECT_TRUE(Contains(o.err, "nested")) << o.err;
  }
}

TEST_F(OstrelProcess, ALogFileWriterThatCannotBeMadeFailsTheStart) {
  // Both maxage and rotationcount are set, which is the combination the log file writer refuses.
  PutConfig("app.yaml", "runmode: test\nlog:\n  level: 4\n  output: file\n  outputfile: " + dir_ +
                            "/ostrel.log\n  maxage: 60\n  rotationcount: 5\n");
  const Outcome o = RunToEnd({"-c", "etc/app.yaml"}, "logfile");
  EXPECT_EQ(o.status, 1);
  // The start line is looked for on stderr although the log output is a file, and it must come
  // before the writer's error.
  const size_t start = o.err.find("服务启动");
  const size_t failed =
      o.err.find("level=error msg=\"options MaxAge and RotationCount cannot be both set\"");
  ASSERT_NE(start, std::string::npos) << o.err;
  ASSERT_NE(failed, std::string::npos) << o.err;
  EXPECT_LT(start, failed);
}

// Starts the service, lets a hang-up pass, stops it with a stop signal and checks the lines and
// the exit. The rows run side by side, since each stop ends with a one-second pause.
TEST_F(OstrelProcess, HangupIsIgnoredAndStopSignalsEndTheServiceAfterTheExitLine) {
  // All that the second loop needs once the process has ended: the pid for the start line, the
  // output paths and the moment the stop signal was sent.
  struct Row {
    int sig;
    std::string name;
    int level;
    bool print_config;
    ChildProcess process;
    pid_t pid = -1;
    std::string out, err;
    std::chrono::steady_clock::time_point stop_sent;
  };
  // Held by pointer, so that the growing vector does not move a running ChildProcess.
  std::vector<std::unique_ptr<Row>> rows;
  for (auto [sig, name, level, print] :
       std::vector<std::tuple<int, std::string, int, bool>>{{SIGINT, "interrupt", 4, true},
                                                            {SIGTERM, "terminated", 4, false},
                                                            {SIGQUIT, "quit", 4, false},
                                                            {SIGTERM, "terminated", 0, false}}) {
    auto row = std::make_unique<Row>();
    row->sig = sig;
    row->name = name;
    row->level = level;
    row->print_config = print;
    // SIGTERM appears twice, so the level is part of the tag: terminated4 and terminated0 keep
    // their files apart.
    const std::string tag = name + std::to_string(level);
    PutConfig(tag + ".yaml",
              "runmode: test\nprintconfig: " + std::string(print ? "true" : "false") +
                  "\nflowtypename: mqtt\nlog:\n  level: " + std::to_string(level) +
                  "\n  output: stderr\n" + Peers());
    row->out = dir_ + "/" + tag + ".out";
    row->err = dir_ + "/" + tag + ".err";
    ASSERT_TRUE(
        row->process.Start({kBinary, "-c", "etc/" + tag + ".yaml"}, row->out, row->err, {}, dir_));
    row->pid = row->process.pid();
    rows.push_back(std::move(row));
  }
  for (auto& r : rows) {
    SCOPED_TRACE(r->name + " at level " + std::to_string(r->level));
    // By default SIGHUP ends a process that has not set up its handling yet, so the signal waits
    // for the start line.
    ASSERT_TRUE(WaitUntil([&] { return Contains(ReadFile(r->err), "服务启动"); }, 10s))
        << ReadFile(r->err);
    r->process.Signal(SIGHUP);
    // Waiting for the receipt keeps the stop signal from overtaking the hang-up, which the order
    // checked below relies on. At level 0 the receipt is not logged, so there is nothing to wait
    // for.
    if (r->level >= 4) {
      ASSERT_TRUE(WaitUntil([&] { return Contains(ReadFile(r->err), "接收到信号[hangup]"); }, 10s))
          << ReadFile(r->err);
    }
    EXPECT_TRUE(r->process.Running());
    // Taken just before the signal is sent, so the measured time cannot come out shorter than the
    // stop itself.
    r->stop_sent = std::chrono::steady_clock::now();
    r->process.Signal(r->sig);
  }
  // By now all rows have had their stop signal. A later row's time may include the wait for
  // earlier ones, which does no harm as only a lower bound is checked.
  for (auto& r : rows) {
    SCOPED_TRACE(r->name + " at level " + std::to_string(r->level));
    const int status = r->process.Wait(10s);
    const auto took = std::chrono::steady_clock::now() - r->stop_sent;
    ASSERT_NE(status, -1);
    EXPECT_EQ(ExitStatus(status), 0);
    EXPECT_GE(took, 950ms);  // the one-second pause after the exit line
    const std::string err = ReadFile(r->err);
    const std::string out = ReadFile(r->out);
    // The start line goes out with the initial settings, whatever the configured level.
    EXPECT_TRUE(
        Contains(err, "level=info msg=\"服务启动，运行模式：test，版本号：v3.0.5，进程号：" +
                          std::to_string(r->pid) + "\""))
        << err;
    // The order is hang-up, stop signal, end of the cron part, exit line. The cron position needs
    // no check of its own: npos is the largest size_t, so a missing line fails cron < bye.
    if (r->level >= 4) {
      const size_t hup = err.find("接收到信号[hangup]");
      const size_t sig = err.find("接收到信号[" + r->name + "]");
      const size_t cron = err.find("cron stop error: context canceled");
      const size_t bye = err.find("服务退出");
      ASSERT_NE(hup, std::string::npos) << err;
      ASSERT_NE(sig, std::string::npos) << err;
      ASSERT_NE(bye, std::string::npos) << err;
      EXPECT_LT(hup, sig);
      EXPECT_LT(sig, cron);
      EXPECT_LT(cron, bye);
      EXPECT_TRUE(Contains(err, "tag=__main__ version=v3.0.5")) << err;
    } else {
      // Level 0 keeps the signal and exit lines out, yet the exit status and the pause above must
      // be the same as for the other rows.
      EXPECT_FALSE(Contains(err, "接收到信号")) << err;
      EXPECT_FALSE(Contains(err, "服务退出")) << err;
    }
    // Peers() sets the password "secret". The printout must show the mask in its place, and the
    // word may appear in neither stream.
    if (r->print_config) {
      EXPECT_EQ(out.rfind("{\n \"RunMode\": \"test\",\n \"PrintConfig\": true,\n", 0), 0u) << out;
      EXPECT_TRUE(Contains(out, "\"Password\": \"******\"")) << out;
      EXPECT_FALSE(Contains(out + err, "secret"));
    } else {
      EXPECT_EQ(out, "");
    }
  }
}

TEST_F(OstrelProcess, ThePrintoutPrecedesTheStartLine) {
  PutConfig(
      "app.yaml",
      "runmode: test\nprintconfig: true\nflowtypename: mqtt\nlog:\n  level: 4\n  output: stderr\n" +
          Peers());
  const std::string both = dir_ + "/both.out";
  // The shell only joins the two streams. The argument after the command text becomes $0, here the
  // binary, and exec replaces the shell with it, so that the signal sent below reaches the service
  // and not sh.
  ChildProcess p;
  // One file for both streams, so their order shows.
  ASSERT_TRUE(
      p.Start({"/bin/sh", "-c", "exec \"$0\" -c etc/app.yaml 2>&1", kBinary}, both, "", {}, dir_));
  ASSERT_TRUE(WaitUntil([&] { return Contains(ReadFile(both), "服务启动"); }, 10s));
  const std::string text = ReadFile(both);
  EXPECT_EQ(text.rfind("{\n \"RunMode\": \"test\",", 0), 0u) << text;
  // A closing brace at the start of a line ends the outermost object, since nested ones are
  // indented. If it is missing, find gives npos and the comparison fails too.
  EXPECT_LT(text.find("\n}\n"), text.find("服务启动"));
  p.Signal(SIGINT);
  EXPECT_EQ(ExitStatus(p.Wait(10s)), 0);
}

// Whatever the log settings, the reason a start failed is on standard error exactly once (in the
// configured log output as well when that is elsewhere).
TEST_F(OstrelProcess, EveryStartFailureStatesItsReasonOnStandardError) {
  // A free port with no server behind it, so the ping has to fail. The gateway address is only
  // there to complete the settings.
  const std::string noRedis =
      "zeebe:\n  gatewayaddress: 127.0.0.1:1\n  useplaintextconnection: "
      "true\nredis:\n  addrs: 127.0.0.1:" +
      std::to_string(ostrel::testing::FreePort()) + "\n";
  const std::string logFile = dir_ + "/ostrel.log";
  // Every row also has the unreachable Redis. A row with another reason therefore shows that its
  // check comes before the ping.
  const struct {
    std::string name;
    std::string log;  // the Log section, or another one
    std::string reason;
    bool inFile;  // the log file holds the reason too
  } cases[] = {
      {"no level, unreachable Redis", "", "Redis客户端Ping错误: ", false},
      {"no level, log file writer cannot be made",
       "log:\n  output: file\n  outputfile: " + logFile + "\n  maxage: 60\n  rotationcount: 5\n",
       "options MaxAge and RotationCount cannot be both set", false},
      {"level 1, unreachable Redis", "log:\n  level: 1\n", "Redis客户端Ping错误: ", false},
      {"log file, unreachable Redis",
       "log:\n  level: 4\n  output: file\n  outputfile: " + logFile + "\n",
       "Redis客户端Ping错误: ", true},
      {"idle sweep below a second", "mqtt:\n  idlesweep: 500ms\n",
       "MQTT.IdleSweep: \\\"500ms\\\" is shorter than 1s", false},
      {"MQTT version 3", "mqtt:\n  protocolversion: 3\n",
       "MQTT.ProtocolVersion 3 is not 4 (MQTT 3.1.1) or 5 (MQTT 5)", false},
      {"secrets directory missing", "secrets:\n  dir: " + dir_ + "/no-credentials\n",
       "Secrets.Dir " + dir_ + "/no-credentials: no such file or directory", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The row's section goes between the fixed keys and the peers, so it must end with a newline
    // or be empty.
    PutConfig("app.yaml", "runmode: test\nflowtypename: mqtt\n" + c.log + noRedis);
    const Outcome o = RunToEnd({"-c", "etc/app.yaml"}, "startfail" + std::to_string(n++));
    EXPECT_EQ(o.status, 1);
    // The reason has to open the message of an error line. Quotes inside a message are escaped in
    // the log, hence the backslashes in the idle sweep row.
    const std::string line = "level=error msg=\"" + c.reason;
    const size_t at = o.err.find(line);
    EXPECT_NE(at, std::string::npos) << o.err;
    // The checks below count from this position. With npos, substr would throw and end the whole
    // test instead of this row.
    if (at == std::string::npos) continue;
    // The search goes on behind the first hit, so a second copy of the reason anywhere later fails
    // the row.
    EXPECT_EQ(o.err.find(c.reason, at + line.size()), std::string::npos) << "written once:\n"
                                                                         << o.err;
    EXPECT_TRUE(Contains(o.err.substr(at), "tag=__main__ version=v3.0.5\n")) << o.err;
    if (c.inFile) {
      const std::string log = ReadFile(logFile);
      EXPECT_TRUE(Contains(log, c.reason)) << log;
    }
  }
}

// OAuth and Basic credentials without a strategy, here from the variables of the Camunda SDKs:
// the start fails before anything is connected, and its line names the keys to choose between.
TEST_F(OstrelProcess, OAuthAndBasicCredentialsWithoutAStrategyEndTheStartNamingTheKeys) {
  // The file holds no credentials at all, so the conflict can only come from the environment given
  // to the process.
  PutConfig("app.yaml",
            "runmode: test\nflowtypename: mqtt\nzeebe:\n  gatewayaddress: 127.0.0.1:1\n"
            "  useplaintextconnection: true\n");
  const std::string out = dir_ + "/both.out";
  const std::string err = dir_ + "/both.err";
  // Started by hand because RunToEnd passes no environment variables.
  ChildProcess p;
  ASSERT_TRUE(p.Start({kBinary, "-c", "etc/app.yaml"}, out, err,
                      {"ZEEBE_CLIENT_ID=worker", "CAMUNDA_BASIC_AUTH_USERNAME=demo",
                       "CAMUNDA_BASIC_AUTH_PASSWORD=pw-7731"},
                      dir_));
  EXPECT_EQ(ExitStatus(p.Wait(20s)), 1);
  const std::string text = ReadFile(err);
  // The message names configuration keys, although the values were set through variables.
  EXPECT_TRUE(Contains(text,
                       "Zeebe.ClientId and Zeebe.BasicAuthUsername/Zeebe.BasicAuthPassword: both "
                       "OAuth and Basic credentials are set"))
      << text;
  // The refusal may name the settings but must not write the password's value to the log.
  EXPECT_FALSE(Contains(text, "pw-7731")) << text;
}

}  // namespace

namespace {

TEST_F(OstrelProcess, AnUnreachableRedisEndsTheStartWithStatusOne) {
  // The type name and the gateway settings are filled in, so the unreachable Redis is what is left
  // to end the start.
  PutConfig("app.yaml",
            "runmode: test\nflowtypename: mqtt\nlog:\n  level: 4\n  output: stderr\nzeebe:\n"
            "  gatewayaddress: 127.0.0.1:1\n  useplaintextconnection: true\nredis:\n"
            "  addrs: 127.0.0.1:" +
                std::to_string(ostrel::testing::FreePort()) + "\n");
  const Outcome o = RunToEnd({"-c", "etc/app.yaml"}, "noredis");
  EXPECT_EQ(o.status, 1);
  const size_t start = o.err.find("服务启动");
  const size_t ping = o.err.find("level=error msg=\"Redis客户端Ping错误: ");
  ASSERT_NE(start, std::string::npos) << o.err;
  ASSERT_NE(ping, std::string::npos) << o.err;
  // The start line comes first: Redis is pinged only after the service has announced itself.
  EXPECT_LT(start, ping);
}

}  // namespace
