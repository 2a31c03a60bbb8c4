// The Debian package, made by CPack from the build tree: its control fields (Depends from
// dpkg-shlibdeps), contents, conffiles and maintainer scripts read with dpkg-deb, the unit checked
// by systemd-analyze, and an install on a fresh Debian 12 root where one is at hand.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "test/support/process.h"

namespace {

using namespace std::chrono_literals;
using ostrel::testing::ChildProcess;
using ostrel::testing::ReadFile;
using ::testing::HasSubstr;

const std::string kSource = OSTREL_SOURCE_DIR;

struct Ran {
  int status = -1;     // exit status, -1 when it did not end normally in time
  std::string output;  // standard output and standard error
};

Ran RunCommand(const std::vector<std::string>& argv, const std::string& dir,
               std::chrono::seconds timeout = 120s) {
  static int n = 0;
  const std::string out = dir + "/run" + std::to_string(++n) + ".out";
  ChildProcess p;
  if (!p.Start(argv, out, out)) return {};
  const int status = p.Wait(timeout);
  Ran r;
  r.output = ReadFile(out);
  if (status != -1 && WIFEXITED(status)) r.status = WEXITSTATUS(status);
  return r;
}

// The YAML block under "## The reference file" in the configuration reference.
std::string DocumentedReference() {
  const std::string page = ReadFile(kSource + "/docs/configuration.md");
  std::smatch m;
  static const std::regex block(R"(## The reference file[^]*?```yaml\n([^]*?)```)");
  return std::regex_search(page, m, block) ? m[1].str() : "";
}

// One package for the whole suite, made the way `make package` makes it.
class Package : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new std::string(ostrel::testing::MakeTempDir("ostrel-package"));
    const Ran made = RunCommand(
        {OSTREL_CPACK, "-G", "DEB", "-B", *dir_, "--config", OSTREL_CPACK_CONFIG}, *dir_, 300s);
    made_ = new std::string(made.output);
    const std::string deb = *dir_ + "/ostrel_3.0.5_" + Arch() + ".deb";
    if (made.status == 0 && std::filesystem::exists(deb)) deb_ = new std::string(deb);
  }
  static void TearDownTestSuite() {
    ostrel::testing::RemoveTree(*dir_);
    delete dir_;
    delete made_;
    delete deb_;
    deb_ = nullptr;
  }
  void SetUp() override { ASSERT_NE(deb_, nullptr) << "cpack failed:\n" << *made_; }

  static std::string Arch() {
    static const std::string arch = [] {
      const std::string dir = ostrel::testing::MakeTempDir("ostrel-arch");
      std::string out = RunCommand({"dpkg", "--print-architecture"}, dir).output;
      ostrel::testing::RemoveTree(dir);
      while (!out.empty() && out.back() == '\n') out.pop_back();
      return out;
    }();
    return arch;
  }
  static std::string DpkgDeb(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"dpkg-deb"};
    argv.insert(argv.end(), args.begin(), args.end());
    const Ran r = RunCommand(argv, *dir_);
    EXPECT_EQ(r.status, 0) << r.output;
    return r.output;
  }

  static std::string* dir_;
  static std::string* made_;
  static std::string* deb_;
};

std::string* Package::dir_ = nullptr;
std::string* Package::made_ = nullptr;
std::string* Package::deb_ = nullptr;

TEST_F(Package, ControlFieldsAndDependsFromTheSharedLibraries) {
  EXPECT_EQ(DpkgDeb({"-f", *deb_, "Package"}), "ostrel\n");
  EXPECT_EQ(DpkgDeb({"-f", *deb_, "Version"}), "3.0.5\n");
  EXPECT_EQ(DpkgDeb({"-f", *deb_, "Architecture"}), Arch() + "\n");
  const std::string depends = DpkgDeb({"-f", *deb_, "Depends"});
  // What dpkg-shlibdeps finds for the libraries the binary links, beside the scripts' own need.
  for (const char* lib : {"libc6 (>=", "libgrpc++1.51", "libmosquitto1", "libsystemd0",
                          "libhiredis0.14", "libcurl4", "libmicrohttpd12", "passwd"}) {
    EXPECT_THAT(depends, HasSubstr(lib));
  }
}

TEST_F(Package, HoldsTheBinaryUnitConfigurationAndDefaultsWithConffiles) {
  const std::string listing = DpkgDeb({"-c", *deb_});
  for (const std::regex& entry :
       {std::regex(R"(-rwxr-xr-x root/root .* \./usr/bin/ostrel\n)"),
        std::regex(R"(-rw-r--r-- root/root .* \./lib/systemd/system/ostrel\.service\n)"),
        std::regex(R"(-rw-r--r-- root/root .* \./etc/ostrel/config\.yaml\n)"),
        std::regex(R"(-rw-r--r-- root/root .* \./etc/default/ostrel\n)"),
        std::regex(
            R"(-rw-r--r-- root/root .* \./usr/share/ostrel/element-templates/ostrel-mqtt\.json\n)"),
        std::regex(R"(-rw-r--r-- root/root .* \./usr/share/ostrel/task-config\.schema\.json\n)")}) {
    EXPECT_TRUE(std::regex_search(listing, entry)) << listing;
  }
  const std::string conffiles = DpkgDeb({"-I", *deb_, "conffiles"});
  EXPECT_THAT(conffiles, HasSubstr("/etc/ostrel/config.yaml\n"));
  EXPECT_THAT(conffiles, HasSubstr("/etc/default/ostrel\n"));
  EXPECT_THAT(DpkgDeb({"-I", *deb_, "postinst"}), HasSubstr("useradd --system"));

  const std::string root = *dir_ + "/root";
  DpkgDeb({"-x", *deb_, root});
  const std::string config = ReadFile(root + "/etc/ostrel/config.yaml");
  EXPECT_EQ(config, DocumentedReference());
  EXPECT_THAT(config, HasSubstr("Address: 127.0.0.1:9464"));
  EXPECT_EQ(ReadFile(root + "/lib/systemd/system/ostrel.service"),
            ReadFile(kSource + "/packaging/ostrel.service"));
  EXPECT_EQ(ReadFile(root + "/usr/share/ostrel/element-templates/ostrel-mqtt.json"),
            ReadFile(kSource + "/packaging/element-templates/ostrel-mqtt.json"));
  // The README and the pages it links, side by side as in the source tree, so its links hold.
  for (const auto& page : std::filesystem::directory_iterator(kSource + "/docs")) {
    const std::string name = "docs/" + page.path().filename().string();
    EXPECT_TRUE(ReadFile(root + "/usr/share/doc/ostrel/" + name) == ReadFile(page.path().string()))
        << name << " is not installed as it is in the source tree";
  }
  EXPECT_TRUE(ReadFile(root + "/usr/share/doc/ostrel/README.md") ==
              ReadFile(kSource + "/README.md"));
  const Ran version = RunCommand({root + "/usr/bin/ostrel", "--version"}, *dir_);
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.output, "ostrel version v3.0.5\n");
}

TEST_F(Package, TheUnitPassesSystemdAnalyzeVerify) {
  if (access("/usr/bin/systemd-analyze", X_OK) != 0) {
    GTEST_SKIP() << "systemd-analyze is not installed: the unit was not verified";
  }
  // verify wants ExecStart to exist: point it at the packaged binary.
  const std::string root = *dir_ + "/verify";
  DpkgDeb({"-x", *deb_, root});
  std::string unit = ReadFile(root + "/lib/systemd/system/ostrel.service");
  unit = std::regex_replace(unit, std::regex("/usr/bin/ostrel"), root + "/usr/bin/ostrel");
  ostrel::testing::WriteFile(*dir_ + "/ostrel.service", unit);
  const Ran r = RunCommand({"systemd-analyze", "verify", *dir_ + "/ostrel.service"}, *dir_);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output, "") << "warnings count as failures";
  for (const char* key :
       {"Type=notify", "WatchdogSec=", "Restart=on-failure", "User=ostrel",
        "EnvironmentFile=-/etc/default/ostrel", "NoNewPrivileges=yes", "ProtectSystem=strict",
        "ProtectHome=yes", "PrivateTmp=yes", "LogsDirectory=ostrel"}) {
    EXPECT_THAT(unit, HasSubstr(std::string("\n") + key)) << key;
  }
}

// dpkg -i and apt-get -f install on a fresh Debian 12 root (the one ../shared/tools/
// fresh-machine-check makes and caches), then the installed binary runs.
TEST_F(Package, InstallsOnAFreshDebian12Root) {
  const char* env_base = std::getenv("FRESH_BASE");
  const std::string base = env_base != nullptr ? env_base : "/tmp/fresh-bookworm-base.tar";
  if (geteuid() != 0) GTEST_SKIP() << "not root: no chroot for the install test";
  if (!std::filesystem::exists(base)) {
    GTEST_SKIP() << "no fresh Debian 12 root at " << base
                 << " (../shared/tools/fresh-machine-check makes it): the install was not tested";
  }
  const std::string root = *dir_ + "/fresh";
  std::filesystem::create_directories(root);
  Ran r = RunCommand({"tar", "-C", root, "-xf", base}, *dir_, 300s);
  ASSERT_EQ(r.status, 0) << r.output;
  std::filesystem::copy_file(*deb_, root + "/root/ostrel.deb");
  std::filesystem::copy_file("/etc/resolv.conf", root + "/etc/resolv.conf",
                             std::filesystem::copy_options::overwrite_existing);
  // The mounts live in a private mount namespace and end with it.
  const std::string script =
      "set -e; for m in proc sys dev dev/pts; do mount --bind /$m " + root + "/$m; done; chroot " +
      root +
      " /bin/sh -c 'set -e; dpkg -i /root/ostrel.deb || true; apt-get update -q >/dev/null;"
      " DEBIAN_FRONTEND=noninteractive apt-get -f install -y -q >/dev/null;"
      " echo status=$(dpkg-query -W -f=\"\\${Status}\" ostrel); getent passwd ostrel | cut -d: -f1;"
      " ostrel --version'";
  r = RunCommand({"unshare", "--mount", "--propagation", "private", "/bin/sh", "-c", script}, *dir_,
                 600s);
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_THAT(r.output, HasSubstr("status=install ok installed\n"));
  EXPECT_THAT(r.output, HasSubstr("\nostrel\n"));
  EXPECT_THAT(r.output, HasSubstr("ostrel version v3.0.5\n"));
}

}  // namespace
