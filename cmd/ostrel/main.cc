// The ostrel program: command line, then the service's whole life (internal/app).
#include <absl/synchronization/mutex.h>

#include <CLI/CLI.hpp>
#include <iostream>
#include <string>

#include "internal/app/app.h"
#include "service/logger/logger.h"

namespace {

constexpr const char* kName = "ostrel";
constexpr const char* kUsage = "Quorix流程mqtt客户端服务";

}  // namespace

int main(int argc, char** argv) {
  using namespace ostrel;
  // Before any thread exists, so every later thread inherits the mask.
  app::BlockStopSignals();
  // Debian's Abseil keeps a lock-order graph for every gRPC mutex, a cost on each lock of the job
  // path that finds nothing in a build that is not a debug build.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  logger::SetVersion(app::VERSION);
  const Context ctx = logger::NewTagContext(Context::Background(), "__main__");
  const auto log = logger::WithContext(ctx);

  CLI::App cli(kUsage, kName);
  cli.footer(std::string("VERSION:\n  ") + app::VERSION);
  std::string conf;
  // Checked after parsing rather than marked required, so that an unparsable command line is
  // reported as such even when --conf is missing too.
  cli.add_option("-c,--conf", conf, "配置文件(.json,.yaml,.toml)")
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  cli.set_version_flag("-v,--version", std::string(kName) + " version " + app::VERSION);

  try {
    cli.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return cli.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return cli.exit(e);
  } catch (const CLI::ParseError& e) {
    std::cout << "Incorrect Usage. " << e.what() << "\n\n" << cli.help() << std::flush;
    log.Logf(logger::kError, "{}", e.what());
    return 1;
  }
  if (cli.count("--conf") == 0) {
    std::cout << cli.help() << std::flush;
    log.Logf(logger::kError, "Required flag \"conf\" not set");
    return 1;
  }

  auto status = app::Run(ctx, {app::SetConfigFile(conf), app::SetVersion(app::VERSION)});
  if (!status.ok()) {
    // The one line that says why the service did not start: never lost to the log settings.
    log.LogfOnStderrToo(logger::kError, "{}", status.error().Text());
    return 1;
  }
  return *status;
}
