/*
 * Turns a configuration file and the environment into one Config. Load finds and parses the file,
 * notes its unknown keys, lowers the key names, adds values from the environment, applies the
 * overrides and decodes the result; each step works on the tree the one before left, so their
 * order decides which source wins. MustLoad runs Load once on the global C and ends the process on
 * failure. The printing functions work on a masked copy, so C keeps its real secrets.
 */
#include "internal/app/config/config.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <mutex>

#include "internal/app/config/env_overrides.h"
#include "internal/app/config/file_search.h"
#include "internal/app/config/loose.h"
#include "internal/app/config/parse.h"
#include "internal/app/config/unknown_keys.h"
#include "internal/app/config/zeebe_env.h"
#include "service/util/file/file.h"
#include "service/util/json/json.h"
#include "service/util/text/quote.h"
#include "service/util/text/url.h"

namespace ostrel::app::config {

Config C;

namespace {

std::string unknown_keys_warning;  // written by MustLoad's one call, as C is

// Of fixed length, so the printout does not tell how long the password is.
constexpr const char* kPasswordMask = "******";

std::string LocalTimestamp() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  // The text takes 19 characters and a terminating null for a four-digit year, which fits the
  // buffer.
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
  return buf;
}

// systemd's credentials directory is Secrets.Dir unless the file names one; put in the file's
// tree, so that an override of the key itself still wins.
void ApplyCredentialsDirectory(util::json::Value& tree, const EnvLookup& env) {
  auto dir = SetVariable(env, "CREDENTIALS_DIRECTORY");
  if (!dir || !tree.is_object()) return;
  util::json::Value& section = tree["secrets"];
  // A section that is missing, or written with nothing under it, is null here and becomes an
  // object. One of another type is left alone for the decoder to judge.
  if (section.is_null()) section = util::json::Value::object();
  if (section.is_object() && !section.contains("dir")) section["dir"] = *dir;
}

// An empty prefix given on purpose would make every variable of the process a secret.
std::optional<std::string> EmptyEnvPrefix(const util::json::Value& settings) {
  // Looks at the settings after the overrides, with lower-case keys: a non-empty variable can
  // replace an empty prefix from the file, and an absent key is accepted.
  const auto section = settings.find("secrets");
  if (section == settings.end() || !section->is_object()) return std::nullopt;
  const auto prefix = section->find("envprefix");
  if (prefix == section->end()) return std::nullopt;
  if (prefix->is_null() || (prefix->is_string() && prefix->get_ref<const std::string&>().empty())) {
    return "Secrets.EnvPrefix: an empty prefix would make every environment variable a secret";
  }
  return std::nullopt;
}

}  // namespace

std::optional<LoadError> Load(const std::vector<std::string>& paths, Config& out,
                              const EnvLookup& env, std::string& unknown_keys) {
  // Filled again only on success, so a failed load leaves it empty.
  unknown_keys.clear();
  auto file_error = [](Error err) { return LoadError{LoadError::Stage::kFile, std::move(err)}; };

  auto file = FindConfigFile(paths);
  if (!file.ok()) return file_error(file.error());
  const std::string& format = file->format;

  // The format comes from the given path's extension, whichever name was found.
  if (format != "json" && format != "yaml" && format != "yml" && format != "toml") {
    return file_error(errors::Errorf("Unsupported Config Type {}", util::text::Quote(format)));
  }
  auto text = util::file::ReadFile(file->path);
  if (!text.ok()) return file_error(text.error());
  auto tree = ParseTree(format, *text);
  if (!tree.ok()) {
    return file_error(errors::Errorf("While parsing config: {}", tree.error().Text()));
  }

  std::vector<UnknownKey> unknown;
  // Runs on the tree as the file spells it, before lowering and before the environment adds keys
  // the file never had.
  FindUnknownKeys<Config>(*tree, "", unknown);

  util::json::Value settings = util::json::Value::object();
  std::vector<std::string> path;
  util::json::Value lowered = LowerKeys(*tree);
  // Both calls add to the tree before ApplyEnv, which looks up overrides only for keys that are in
  // it.
  ApplyClientVariables(lowered, env);
  ApplyCredentialsDirectory(lowered, env);
  ApplyEnv(lowered, path, settings, env);
  if (auto refused = EmptyEnvPrefix(settings)) {
    return LoadError{LoadError::Stage::kDecode, errors::Errorf("{}", *refused)};
  }

  std::vector<std::string> problems;
  // The first step that is given out; a failure before it leaves the caller's record as it was.
  // The problems are gathered and reported together, joined as "a; b".
  loose::Decode(settings, out, "", problems);
  if (!problems.empty()) {
    std::string text_all;
    for (size_t i = 0; i < problems.size(); ++i) text_all += (i ? "; " : "") + problems[i];
    return LoadError{LoadError::Stage::kDecode, errors::Errorf("{}", text_all)};
  }
  unknown_keys = UnknownKeysLine(unknown);
  return std::nullopt;
}

void MustLoad(const std::vector<std::string>& paths) {
  static std::once_flag once;
  // Concurrent callers wait here until the first has finished, so none returns while C is half
  // filled.
  std::call_once(once, [&] {
    auto failure = Load(paths, C, ProcessEnv(), unknown_keys_warning);
    if (!failure) return;
    const char* what = failure->stage == LoadError::Stage::kFile ? "Fatal error config file: "
                                                                 : "unable to decode into struct: ";
    const std::string line = LocalTimestamp() + " " + what + " " + failure->err.Text() + "\n";
    // Flushes earlier output first, so that it comes before the fatal line where both streams
    // share a destination.
    std::fflush(stdout);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    std::exit(1);
  });
}

const std::string& UnknownKeysWarning() { return unknown_keys_warning; }

void PrintWithJSON(const Config& c, std::ostream& out) {
  Config shown = c;
  for (std::string* secret :
       {&shown.Redis.Password, &shown.Zeebe.ClientSecret, &shown.Zeebe.BasicAuthPassword}) {
    // An empty secret stays empty, which lets the printout show that it is not set.
    if (!secret->empty()) *secret = kPasswordMask;
  }
  // A password written in an address is masked as in every other text the service prints.
  for (std::string* url :
       {&shown.Zeebe.AuthorizationServerUrl, &shown.Zeebe.GatewayAddress, &shown.API.Host}) {
    *url = util::text::MaskURL(*url);
  }
  if (shown.Redis.Addrs) {
    for (std::string& addr : *shown.Redis.Addrs) addr = util::text::MaskURL(addr);
  }
  auto text = util::json::MarshalIndent(shown, "", " ");
  // A printout that cannot be made is only reported in its place; the caller goes on.
  if (!text.ok()) {
    out << "[CONFIG] JSON marshal error: " << text.error().Text();
    out.flush();
    return;
  }
  out << *text << "\n";
  out.flush();
}

void PrintWithJSON() {
  if (!C.PrintConfig) return;
  PrintWithJSON(C, std::cout);
}

}  // namespace ostrel::app::config
