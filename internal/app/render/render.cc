#include "internal/app/render/render.h"

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/app/bll/mqtt_client.h"
#include "internal/app/config/config.h"
#include "internal/app/render/payload_text.h"
#include "internal/app/render/task_config_schema.h"
#include "service/api/client.h"
#include "service/config/config.h"
#include "service/flow/flow.h"
#include "service/flow/script/pool.h"
#include "service/init/redisdb/redisdb.h"
#include "service/init/zeebe/zeebe.h"
#include "service/logger/mask.h"
#include "service/secrets/secrets.h"
#include "service/util/file/file.h"
#include "service/util/jsonschema/jsonschema.h"

namespace ostrel::app::render {
namespace {

using Report = nlohmann::ordered_json;  // members in the order they are written

// Whether an argument is meant as a file even when none of that name can be read: JSON text never
// starts like a path, and a name ending in ".json" without a "{" is no object.
bool LooksLikePath(const std::string& arg) {
  std::error_code ec;
  if (std::filesystem::is_directory(arg, ec)) return true;
  if (arg.find('{') == std::string::npos && arg.ends_with(".json")) return true;
  return arg.starts_with("./") || arg.starts_with("/") || arg.starts_with("~");
}

// The text an input argument stands for: standard input for "-", the file's content when a file
// of that name exists or the argument looks like a path, the argument itself otherwise.
Result<std::string> ReadInput(const std::string& arg, std::istream& in) {
  if (arg == "-") return std::string(std::istreambuf_iterator<char>(in), {});
  std::error_code ec;
  if (!std::filesystem::is_regular_file(arg, ec) && !LooksLikePath(arg)) return arg;
  auto text = util::file::ReadFile(arg);
  if (text.ok()) return text;
  const auto* failed = text.error().As<util::file::ReadError>();
  return errors::Errorf(
      "cannot read {}: {}", arg,
      failed != nullptr ? util::file::SystemErrorText(failed->Errno) : text.error().Text());
}

// What the configuration file brings to a dry run; without one, nothing and the reason lookups
// fail with.
struct Platform {
  ostrel::config::Mqtt mqtt;
  secrets::Source secrets;
  std::shared_ptr<init::redisdb::Client> redis;
  std::shared_ptr<api::Client> api;
  std::string withoutClient = kLookupNeedsConfig;
};

Result<Platform> FromConfig(const std::string& file) {
  Platform p;
  if (file.empty()) return p;
  config::MustLoad({file});  // a configuration that cannot be loaded ends the process, status 1
  p.mqtt = config::C.MQTT;
  if (Error err = bll::CheckSettings(p.mqtt)) return err;
  auto secrets = secrets::Source::Open(config::C.Secrets.Dir, config::C.Secrets.EnvPrefix);
  if (!secrets.ok()) return secrets.error();
  p.secrets = std::move(*secrets);
  // A Redis that does not answer fails the lookups that need it, as it would fail the service's
  // start, and leaves every other template to render.
  auto redis = init::redisdb::NewRedisDB(config::C.Redis);
  if (redis.ok()) {
    p.redis = std::move(*redis);
    p.api = api::InitAPIClient(config::C.API, p.redis);
  } else {
    p.withoutClient = redis.error().Text();
  }
  return p;
}

// The job the service would get for this header and these variables.
Result<init::zeebe::ActivatedJob> JobOf(const std::string& header, const std::string& variables,
                                        const std::string& type) {
  init::zeebe::ActivatedJob job;
  job.Type = type;
  job.BpmnProcessId = "render";
  job.ElementId = "render";
  job.Retries = 1;
  try {
    job.CustomHeaders = nlohmann::json{{"config", header}}.dump();
  } catch (const nlohmann::json::exception& e) {
    return errors::Errorf("the header is not UTF-8 text: {}", e.what());
  }
  job.Variables = variables;
  return job;
}

struct Findings {
  std::vector<std::string> warnings;  // unknown keys: ignored when the task runs
  std::vector<std::string> invalid;   // values outside the schema
};

// Unknown keys of the header as written (keys are never template-substituted).
void CheckHeader(const util::jsonschema::Schema& schema, const std::string& header,
                 Findings& found) {
  util::json::Value written;
  if (util::json::Unmarshal(header, written) || !written.is_object()) return;  // the run says why
  for (const auto& v : schema.Validate(written, {.keysWithoutCase = true})) {
    if (v.kind == util::jsonschema::Violation::Kind::kUnknownKey) {
      found.warnings.push_back(v.message + " is ignored");
    }
  }
}

// Types and ranges of the converted configuration: what the task record is filled from.
void CheckConverted(const util::jsonschema::Schema& schema, const util::json::Value& config,
                    Findings& found) {
  for (const auto& v : schema.Validate(config, {.keysWithoutCase = true})) {
    if (v.kind == util::jsonschema::Violation::Kind::kInvalid) {
      found.invalid.push_back((v.path.empty() ? std::string("/") : v.path) + ": " + v.message);
    }
  }
}

const char* const kJobPropertyNames[] = {"jobKey", "processInstanceKey", "bpmnProcessId",
                                         "elementId"};

Report Describe(const bll::DryRun& run, bool jobProperties) {
  const bll::Publication& p = run.publication;
  const auto mask = [&](const std::string& text) { return logger::MaskValues(text, run.secrets); };
  Report r;
  r["broker"] = p.key.shownURL;
  r["clientId"] = p.cfg.ClientID.empty() ? Report() : Report(p.key.shownClientID);
  r["qos"] = p.cfg.Qos;
  r["retain"] = p.cfg.Retain;
  r["topic"] = mask(p.cfg.Topic);
  r["protocolVersion"] = p.version;
  if (p.version == 5) {
    Report props = Report::object();
    if (p.properties.messageExpiry) props["messageExpiry"] = *p.properties.messageExpiry;
    if (p.properties.contentType) props["contentType"] = mask(*p.properties.contentType);
    Report user = Report::array();
    for (const auto& [name, value] : p.properties.user) user.push_back({mask(name), mask(value)});
    props["userProperties"] = std::move(user);
    if (jobProperties) props["fromTheJob"] = kJobPropertyNames;
    r["properties"] = std::move(props);
  }
  const std::string payload = mask(p.payload);
  r["payload"] = payload;
  r["payloadBytes"] = payload.size();
  if (payload != p.payload) r["secretsMasked"] = true;  // and the count is of the masked text
  return r;
}

void PrintText(const Report& r, std::ostream& out) {
  const auto line = [&](std::string_view label, const std::string& value) {
    out << label << std::string(11 - label.size(), ' ') << value << "\n";
  };
  line("broker", r["broker"].get<std::string>());
  line("client id", r["clientId"].is_null() ? "(none: a random UUID for each connection)"
                                            : QuotedBytes(r["clientId"].get<std::string>()));
  line("qos", std::to_string(r["qos"].get<int>()));
  line("retain", r["retain"].get<bool>() ? "true" : "false");
  line("topic", QuotedBytes(r["topic"].get<std::string>()));
  line("protocol", r["protocolVersion"] == 5 ? "MQTT 5" : "MQTT 3.1.1");
  if (r.contains("properties")) {
    const Report& props = r["properties"];
    if (props.contains("messageExpiry")) {
      line("property", "message expiry " + props["messageExpiry"].dump() + " s");
    }
    if (props.contains("contentType")) {
      line("property", "content type " + QuotedBytes(props["contentType"].get<std::string>()));
    }
    for (const Report& u : props["userProperties"]) {
      line("property", "user " + QuotedBytes(u[0].get<std::string>()) + " = " +
                           QuotedBytes(u[1].get<std::string>()));
    }
    if (props.contains("fromTheJob")) {
      std::string names;
      for (const Report& n : props["fromTheJob"]) {
        names += (names.empty() ? "" : ", ") + n.get<std::string>();
      }
      line("property", "user " + names + " (the job's, when it runs)");
    }
  }
  const size_t bytes = r["payloadBytes"].get<size_t>();
  line("payload", std::to_string(bytes) + (bytes == 1 ? " byte " : " bytes ") +
                      QuotedBytes(r["payload"].get<std::string>()) +
                      (r.contains("secretsMasked") ? " (secret values shown as ***)" : ""));
  if (r.contains("connected")) line("connect", "ok: connected and disconnected, nothing published");
}

void Emit(const Report& r, bool json, std::ostream& out) {
  if (json) {
    out << r.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
  } else {
    PrintText(r, out);
  }
}

// A message as the engine would get it. One that holds a control character is written in double
// quotes with the payload line's escapes, so that it stays on its line and cannot steer the
// terminal.
std::string Shown(const std::string& message) {
  const bool control = std::any_of(message.begin(), message.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
  });
  return control ? QuotedBytes(message) : message;
}

// The failure the engine would get for the job; exit status 1.
int Fail(const std::string& message, const Findings& found, bool json, std::ostream& out) {
  const std::string bounded = init::zeebe::BoundedErrorMessage(message);
  if (json) {
    Report r;
    r["failMessage"] = bounded;
    if (!found.warnings.empty()) r["warnings"] = found.warnings;
    Emit(r, true, out);
  } else {
    out << Shown(bounded) << "\n";
  }
  return 1;
}

int RenderWith(const Options& options, const Platform& platform, const std::string& header,
               const std::string& variables, std::ostream& out, std::ostream& err) {
  Findings found;
  std::optional<util::jsonschema::Schema> schema;
  if (options.check) {
    auto parsed = util::jsonschema::Schema::Parse(std::string(TaskConfigSchema()));
    if (!parsed.ok()) {
      err << "render: the task configuration's schema: " << parsed.error().Text() << "\n";
      return 1;
    }
    schema = std::move(*parsed);
    CheckHeader(*schema, header, found);
  }
  if (!options.json) {
    for (const auto& w : found.warnings) err << "warning: " << w << "\n";
  }

  auto job = JobOf(header, variables, config::C.FlowTypeName);
  if (!job.ok()) {
    err << "render: " << job.error().Text() << "\n";
    return 1;
  }
  bll::MqttClient mqtt(nullptr, nullptr, platform.redis, platform.api, config::C.FlowTypeName,
                       util::clock::SystemClock(), platform.mqtt, platform.secrets);
  auto run = mqtt.dryRun(*job, platform.withoutClient);
  if (!run.ok()) return Fail(run.error().Text(), found, options.json, out);

  if (schema) CheckConverted(*schema, run->config, found);
  Report r = Describe(*run, mqtt.jobProperties());
  if (options.connect) {
    if (Error e = mqtt.tryConnect(run->publication, run->secrets)) {
      const std::string message = flow::StepError(flow::step::kHandle, e.Text()).Text();
      return Fail(logger::MaskValues(message, run->secrets), found, options.json, out);
    }
    r["connected"] = true;
  }
  if (options.json && options.check) {
    r["warnings"] = found.warnings;
    r["invalid"] = found.invalid;
  }
  Emit(r, options.json, out);
  if (!options.json) {
    for (const auto& i : found.invalid) err << "invalid: " << i << "\n";
  }
  return found.invalid.empty() ? 0 : 1;
}

}  // namespace

int Render(const Options& options, std::istream& in, std::ostream& out, std::ostream& err) {
  if (options.header == "-" && options.variables == "-") {
    err << "render: --header and --variables cannot both be read from standard input\n";
    return 1;
  }
  auto header = ReadInput(options.header, in);
  if (!header.ok()) {
    err << "render: --header: " << header.error().Text() << "\n";
    return 1;
  }
  auto variables = ReadInput(options.variables, in);
  if (!variables.ok()) {
    err << "render: --variables: " << variables.error().Text() << "\n";
    return 1;
  }
  auto platform = FromConfig(options.configFile);
  if (!platform.ok()) {
    err << "render: " << platform.error().Text() << "\n";
    return 1;
  }
  // Script templates take their environments from this pool, whose thread is joined here.
  auto scripts = std::make_shared<flow::script::EnvironmentPool>();
  flow::script::InstallPool(scripts);
  const int status = RenderWith(options, *platform, *header, *variables, out, err);
  scripts->Stop();
  if (platform->redis) init::redisdb::NewCleanup(platform->redis)();
  return status;
}

}  // namespace ostrel::app::render
