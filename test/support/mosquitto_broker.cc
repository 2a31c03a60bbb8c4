#include "test/support/mosquitto_broker.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>

namespace ostrel::testing {
namespace {

// mosquitto lives in /usr/sbin, which a user's PATH may lack.
std::string Executable(const std::string& name, const std::string& fallback_dir) {
  const std::string path = fallback_dir + "/" + name;
  return ::access(path.c_str(), X_OK) == 0 ? path : name;
}

}  // namespace

MosquittoBroker::MosquittoBroker() : dir_(MakeTempDir("mosquitto")) {}

MosquittoBroker::~MosquittoBroker() {
  Stop();
  RemoveTree(dir_);
}

bool MosquittoBroker::AddUser(const std::string& name, const std::string& password) {
  std::vector<std::string> argv{Executable("mosquitto_passwd", "/usr/bin"), "-b"};
  if (users_.empty()) argv.push_back("-c");
  argv.insert(argv.end(), {dir_ + "/passwd", name, password});
  ChildProcess passwd;
  if (!passwd.Start(argv, "", dir_ + "/passwd.err")) return false;
  const int status = passwd.Wait(std::chrono::seconds(10));
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "mosquitto_passwd failed: %s\n", ReadFile(dir_ + "/passwd.err").c_str());
    return false;
  }
  users_.push_back(name);
  return true;
}

void MosquittoBroker::UseAcl(const std::string& rules) {
  WriteFile(dir_ + "/acl", rules);
  AddConfig("acl_file " + dir_ + "/acl");
}

std::string MosquittoBroker::ListenOnUnixSocket() {
  std::string path = dir_ + "/mqtt.sock";
  AddConfig("listener 0 " + path);
  return path;
}

bool MosquittoBroker::UseSelfSignedTls() {
  ChildProcess openssl;
  if (!openssl.Start({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                      "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout",
                      key_, "-out", cert_},
                     "", dir_ + "/openssl.err")) {
    return false;
  }
  const int status = openssl.Wait(std::chrono::seconds(30));
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "openssl failed: %s\n", ReadFile(dir_ + "/openssl.err").c_str());
    return false;
  }
  tls_ = true;
  return true;
}

void MosquittoBroker::UseTls(const std::string& cert, const std::string& key,
                             const std::string& clientCa) {
  cert_ = cert;
  key_ = key;
  client_ca_ = clientCa;
  tls_ = true;
}

bool MosquittoBroker::Start(int port) {
  if (process_.Running()) return true;
  if (port != 0) port_ = port;
  // A port picked here can be taken by another process before the broker binds it: that broker
  // gives up, and another port is tried. A port already chosen is kept (restarts reuse it).
  const bool pick = port_ == 0;
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (pick) port_ = FreePort();
    const LaunchResult launched = LaunchOnce();
    if (launched == LaunchResult::kListening) return true;
    if (launched == LaunchResult::kFailed || !pick) break;
  }
  std::fprintf(stderr, "mosquitto did not start: %s%s\n", ReadFile(dir_ + "/stderr.log").c_str(),
               Log().c_str());
  return false;
}

MosquittoBroker::LaunchResult MosquittoBroker::LaunchOnce() {
  std::string conf;
  conf += "listener " + std::to_string(port_) + " 127.0.0.1\n";
  if (tls_) conf += "certfile " + cert_ + "\nkeyfile " + key_ + "\n";
  if (!client_ca_.empty()) conf += "cafile " + client_ca_ + "\nrequire_certificate true\n";
  conf += "persistence false\n";
  // Run as the invoking user: as root mosquitto would switch to an account that cannot read
  // this directory.
  if (::getuid() == 0) conf += "user root\n";
  conf += "log_dest file " + dir_ + "/broker.log\n";
  conf += "log_type error\nlog_type warning\nlog_type notice\nlog_type information\n";
  if (users_.empty()) {
    conf += "allow_anonymous true\n";
  } else {
    conf += "allow_anonymous false\npassword_file " + dir_ + "/passwd\n";
  }
  conf += extra_config_;
  WriteFile(dir_ + "/mosquitto.conf", conf);
  // The log is appended to across restarts: only what this start adds counts, and whatever
  // answers on the port may be another process, so only the broker's own word that it runs does.
  const size_t from = Log().size();
  auto said = [&](const char* text) {
    const std::string log = Log();
    return log.find(text, log.size() < from ? 0 : from) != std::string::npos;
  };
  if (!process_.Start({Executable("mosquitto", "/usr/sbin"), "-c", dir_ + "/mosquitto.conf"},
                      dir_ + "/stdout.log", dir_ + "/stderr.log")) {
    return LaunchResult::kFailed;
  }
  WaitUntil([&] { return said(" running") || !process_.Running(); }, std::chrono::seconds(10));
  if (said(" running") && WaitForPort(port_, std::chrono::seconds(10))) {
    return LaunchResult::kListening;
  }
  const bool taken = said("Address already in use");
  process_.Stop();
  return taken ? LaunchResult::kPortTaken : LaunchResult::kFailed;
}

void MosquittoBroker::Stop() {
  if (!process_.Running()) return;
  process_.Signal(SIGCONT);  // a paused broker cannot act on SIGTERM
  process_.Stop(std::chrono::seconds(5));
}

void MosquittoBroker::Pause() { process_.Signal(SIGSTOP); }
void MosquittoBroker::Resume() { process_.Signal(SIGCONT); }

std::string MosquittoBroker::url() const { return "tcp://127.0.0.1:" + std::to_string(port_); }

std::string MosquittoBroker::Log() const { return ReadFile(dir_ + "/broker.log"); }

}  // namespace ostrel::testing
