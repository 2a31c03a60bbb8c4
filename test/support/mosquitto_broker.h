// MosquittoBroker: a real mosquitto 2 broker on a free 127.0.0.1 port, for tests. It runs from a
// temporary directory of its own (configuration, optional password file, ACL file and unix socket,
// log file) and is stopped by its handle: Stop(), or the destructor. Not thread-safe: one owner.
#pragma once

#include <string>
#include <vector>

#include "test/support/process.h"

namespace ostrel::testing {

class MosquittoBroker {
 public:
  MosquittoBroker();
  ~MosquittoBroker();
  MosquittoBroker(const MosquittoBroker&) = delete;
  MosquittoBroker& operator=(const MosquittoBroker&) = delete;

  // Adds a user to the broker's password file (before Start). With any user added, clients
  // without valid credentials are refused.
  bool AddUser(const std::string& name, const std::string& password);
  // Makes the listener speak TLS only, with a fresh self-signed certificate for 127.0.0.1 that no
  // system trust store knows (before Start). Needs the openssl command.
  bool UseSelfSignedTls();
  // Makes the listener speak TLS only with the given certificate and key (before Start); with a
  // clientCa, clients must present a certificate that CA signed.
  void UseTls(const std::string& cert, const std::string& key, const std::string& clientCa = "");
  // The certificate's PEM file.
  std::string certificate() const { return cert_; }
  // Grants topics per user with mosquitto's ACL file format (before Start), e.g.
  // "user alice\ntopic write plant/#\n"; what it does not grant is refused.
  void UseAcl(const std::string& rules);
  // Adds a listener on a unix socket in the broker's directory (before Start); returns its path.
  std::string ListenOnUnixSocket();
  // Adds a line to the broker's configuration (before Start), e.g. "sys_interval 1".
  void AddConfig(const std::string& line) { extra_config_ += line + "\n"; }
  // Starts the broker on port (0: a free port, kept for later restarts) and waits until it
  // accepts connections.
  bool Start(int port = 0);
  // Stops the broker (SIGTERM) and waits for it to exit; mosquitto takes 1-2 s.
  void Stop();
  // Freezes and thaws the broker (SIGSTOP, SIGCONT): its clients see no answers meanwhile.
  void Pause();
  void Resume();

  int port() const { return port_; }
  std::string url() const;  // "tcp://127.0.0.1:<port>"
  // What the broker logged so far (connections, refusals, disconnections).
  std::string Log() const;

 private:
  enum class LaunchResult { kListening, kPortTaken, kFailed };
  // One start of the process on port_, waiting until the broker itself says it runs.
  LaunchResult LaunchOnce();

  std::string dir_;
  std::vector<std::string> users_;
  bool tls_ = false;
  std::string cert_ = dir_ + "/cert.pem";
  std::string key_ = dir_ + "/key.pem";
  std::string client_ca_;
  std::string extra_config_;
  int port_ = 0;
  ChildProcess process_;
};

}  // namespace ostrel::testing
