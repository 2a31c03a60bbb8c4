// TestCa: a certificate authority made for one test run with the openssl command, in a fresh
// temporary directory that its destructor removes. It signs a server certificate for 127.0.0.1
// (and localhost) and a client certificate, so TLS and mutual TLS are tried against a CA no system
// trust store knows. Keys and certificates are PEM files. Not thread-safe: one owner.
#pragma once

#include <string>
#include <vector>

namespace ostrel::testing {

class TestCa {
 public:
  TestCa();
  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  // Makes the CA and both certificates; false (and the reason on stderr) when openssl failed.
  bool Make();

  std::string dir() const { return dir_; }
  std::string ca() const { return dir_ + "/ca.pem"; }
  std::string server_cert() const { return dir_ + "/server.pem"; }
  std::string server_key() const { return dir_ + "/server.key"; }
  std::string client_cert() const { return dir_ + "/client.pem"; }
  std::string client_key() const { return dir_ + "/client.key"; }

 private:
  bool Run(const std::vector<std::string>& argv);
  bool Sign(const std::string& name, const std::string& subject, const std::string& extensions);

  std::string dir_;
};

}  // namespace ostrel::testing
