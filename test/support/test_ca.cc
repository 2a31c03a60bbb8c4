/*
 * Drives the openssl command through short-lived child processes and keeps keys, requests and
 * certificates as files in one directory. Make creates the CA first and then has Sign issue both
 * certificates from it.
 */
#include "test/support/test_ca.h"

#include <sys/wait.h>

#include <chrono>
#include <cstdio>

#include "test/support/process.h"

namespace ostrel::testing {

TestCa::TestCa() : dir_(MakeTempDir("test-ca")) {}

TestCa::~TestCa() { RemoveTree(dir_); }

bool TestCa::Run(const std::vector<std::string>& argv) {
  ChildProcess openssl;
  if (!openssl.Start(argv, "", dir_ + "/openssl.err")) return false;
  const int status = openssl.Wait(std::chrono::seconds(30));
  // A time-out yields -1, which must be ruled out before the wait macros interpret the status.
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "openssl failed: %s\n", ReadFile(dir_ + "/openssl.err").c_str());
    return false;
  }
  return true;
}

// A key and a certificate for subject, signed by the CA, with the given extension lines.
bool TestCa::Sign(const std::string& name, const std::string& subject,
                  const std::string& extensions) {
  const std::string base = dir_ + "/" + name;
  WriteFile(base + ".ext", extensions);
  // The first command writes an unencrypted key (-nodes, so no passphrase prompt) and a signing
  // request; the second signs that request and takes the extensions from the .ext file.
  return Run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
              "-nodes", "-subj", subject, "-keyout", base + ".key", "-out", base + ".csr"}) &&
         Run({"openssl", "x509", "-req", "-in", base + ".csr", "-CA", ca(), "-CAkey",
              dir_ + "/ca.key", "-CAcreateserial", "-days", "1", "-extfile", base + ".ext", "-out",
              base + ".pem"});
}

bool TestCa::Make() {
  // Order matters: Sign reads ca.key and ca.pem, and && stops at the first failing step.
  return Run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
              "ec_paramgen_curve:prime256v1", "-nodes", "-days", "1", "-subj", "/CN=ostrel test CA",
              "-keyout", dir_ + "/ca.key", "-out", ca()}) &&
         Sign("server", "/CN=127.0.0.1",
              "subjectAltName=IP:127.0.0.1,DNS:localhost\nextendedKeyUsage=serverAuth\n") &&
         Sign("client", "/CN=ostrel test client", "extendedKeyUsage=clientAuth\n");
}

}  // namespace ostrel::testing
