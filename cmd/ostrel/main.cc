// The ostrel program: command line, then the service's whole life (internal/app).
#include <absl/synchronization/mutex.h>

#include <CLI/CLI.hpp>
#include <iostream>
#include <string>

#include "internal/app/app.h"
#include "internal/app/render/render.h"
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

  app::render::Options render;
  std::string format = "text";
  CLI::App* renderCommand = cli.add_subcommand(
      "render",
      "prints what one task would publish (its config header run as a job), publishing nothing");
  renderCommand
      ->add_option("--header", render.header,
                   "the task's config header: its JSON text, a file, or - for standard input")
      ->required();
  renderCommand
      ->add_option("--variables", render.variables,
                   "the job's variables: a JSON object, a file, or -")
      ->required();
  renderCommand->add_option(
      "-c,--conf", render.configFile,
      "configuration file whose Redis, API, MQTT and Secrets settings apply (#$ lookups need it)");
  renderCommand->add_option("--format", format, "output: text, or json (one object)")
      ->check(CLI::IsMember({"text", "json"}))
      ->capture_default_str();
  renderCommand->add_flag("--connect", render.connect,
                          "also connect to the broker and disconnect (checks URL and credentials)");
  renderCommand->add_flag(
      "--check", render.check,
      "validate the header against the task configuration schema; unknown keys are warnings");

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
  if (renderCommand->parsed()) {
    render.json = format == "json";
    return app::render::Render(render, std::cin, std::cout, std::cerr);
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
