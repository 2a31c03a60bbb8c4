#include "internal/app/config/config.h"

#include <sys/stat.h>
#include <toml++/toml.h>
#include <unistd.h>
#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>

#include "internal/app/config/loose.h"
#include "service/util/json/json.h"
#include "service/util/text/quote.h"
#include "service/util/text/strings.h"

namespace ostrel::app::config {

Config C;

namespace {

// Tried in this order for the configured base name in every search directory.
constexpr const char* kSearchExtensions[] = {"json", "toml", "yaml",   "yml", "properties", "props",
                                             "prop", "hcl",  "dotenv", "env", "ini"};
constexpr const char* kPasswordMask = "******";

// Lexical clean-up of an absolute path: no ".", "..", doubled or trailing "/".
std::string CleanAbsolute(const std::string& path) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    const std::string part = path.substr(start, slash - start);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = slash + 1;
  }
  std::string out;
  for (const auto& p : parts) out += "/" + p;
  return out.empty() ? "/" : out;
}

std::string Absolute(const std::string& dir) {
  if (!dir.empty() && dir[0] == '/') return CleanAbsolute(dir);
  std::error_code ec;
  const auto cwd = std::filesystem::current_path(ec);
  return CleanAbsolute((ec ? std::string() : cwd.string()) + "/" + dir);
}

bool IsFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

std::string SystemErrorText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
      !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] + 32);  // the usual lower-case form of system errors
  }
  return text;
}

Result<std::string> ReadWhole(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return errors::Errorf("open {}: {}", path, SystemErrorText(errno));
  std::string data;
  char buf[8192];
  size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) data.append(buf, n);
  const bool failed = std::ferror(f) != 0;
  const int err = errno;
  std::fclose(f);
  if (failed) return errors::Errorf("read {}: {}", path, SystemErrorText(err));
  return data;
}

// ---- Parsers: file text -> tree ------------------------------------------------------------

bool AllOf(std::string_view s, std::string_view allowed) {
  return !s.empty() && s.find_first_not_of(allowed) == std::string_view::npos;
}

// A plain YAML scalar resolved as YAML 1.2's core schema does.
util::json::Value ResolvePlainScalar(const std::string& s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return nullptr;
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  std::string_view body = s;
  const bool negative = body[0] == '-';
  if (body[0] == '-' || body[0] == '+') body.remove_prefix(1);
  auto integer = [&](std::string_view digits, int base) -> std::optional<util::json::Value> {
    uint64_t u = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), u, base);
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    if (!negative && u <= static_cast<uint64_t>(INT64_MAX))
      return util::json::Value(static_cast<int64_t>(u));
    if (negative && u <= static_cast<uint64_t>(INT64_MAX) + 1) {
      return util::json::Value(static_cast<int64_t>(0 - u));
    }
    if (!negative) return util::json::Value(u);
    return std::nullopt;
  };
  if (AllOf(body, "0123456789")) {
    if (auto v = integer(body, 10)) return *v;
  }
  if (body.size() > 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'o')) {
    if (auto v = integer(body.substr(2), body[1] == 'x' ? 16 : 8)) return *v;
  }
  if (body == ".inf" || body == ".Inf" || body == ".INF") {
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  }
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return std::numeric_limits<double>::quiet_NaN();
  if (AllOf(body, "0123456789.eE+-") && body.find_first_of("0123456789") != std::string::npos &&
      (body[0] == '.' || (body[0] >= '0' && body[0] <= '9'))) {
    char* end = nullptr;
    const double d = std::strtod(s.c_str(), &end);
    if (end == s.c_str() + s.size()) return d;
  }
  return s;
}

Result<util::json::Value> FromYaml(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Null:
    case YAML::NodeType::Undefined:
      return util::json::Value(nullptr);
    case YAML::NodeType::Scalar: {
      const std::string& tag = node.Tag();
      if (tag == "!" || tag == "tag:yaml.org,2002:str") return util::json::Value(node.Scalar());
      return ResolvePlainScalar(node.Scalar());
    }
    case YAML::NodeType::Sequence: {
      util::json::Value out = util::json::Value::array();
      for (const auto& e : node) {
        auto v = FromYaml(e);
        if (!v.ok()) return v;
        out.push_back(std::move(*v));
      }
      return out;
    }
    case YAML::NodeType::Map: {
      util::json::Value out = util::json::Value::object();
      for (const auto& kv : node) {
        if (!kv.first.IsScalar()) {
          return errors::Errorf("yaml: line {}: a key must be a scalar", kv.first.Mark().line + 1);
        }
        auto v = FromYaml(kv.second);
        if (!v.ok()) return v;
        out[kv.first.Scalar()] = std::move(*v);
      }
      return out;
    }
  }
  return util::json::Value(nullptr);
}

// The deepest nesting that the keys of a TOML text can make: the dotted keys of a table header or
// of a key line, counted from the dots before any "=". Checked before parsing, because toml++
// builds and destroys its tables recursively (its own bound covers only inline values).
size_t TomlKeyDepth(std::string_view text) {
  size_t deepest = 0;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    const std::string_view keys = line.substr(0, line.find('='));
    deepest = std::max<size_t>(deepest,
                               static_cast<size_t>(std::count(keys.begin(), keys.end(), '.')) + 1);
    start = end + 1;
  }
  return deepest;
}

// depth: how many tables and arrays hold node.
Result<util::json::Value> FromToml(const toml::node& node, int depth) {
  if (node.is_table() || node.is_array()) {
    if (depth >= util::json::kMaxDepth) return util::json::NestingError();
  }
  if (const auto* t = node.as_table()) {
    util::json::Value out = util::json::Value::object();
    for (const auto& [k, v] : *t) {
      auto member = FromToml(v, depth + 1);
      if (!member.ok()) return member;
      out[std::string(k.str())] = std::move(*member);
    }
    return out;
  }
  if (const auto* a = node.as_array()) {
    util::json::Value out = util::json::Value::array();
    for (const auto& e : *a) {
      auto element = FromToml(e, depth + 1);
      if (!element.ok()) return element;
      out.push_back(std::move(*element));
    }
    return out;
  }
  if (const auto* s = node.as_string()) return util::json::Value(s->get());
  if (const auto* i = node.as_integer()) return util::json::Value(i->get());
  if (const auto* f = node.as_floating_point()) return util::json::Value(f->get());
  if (const auto* b = node.as_boolean()) return util::json::Value(b->get());
  std::ostringstream text;  // dates and times keep their TOML text
  if (const auto* d = node.as_date()) text << *d;
  if (const auto* t = node.as_time()) text << *t;
  if (const auto* dt = node.as_date_time()) text << *dt;
  return util::json::Value(text.str());
}

Result<util::json::Value> ParseTree(const std::string& format, const std::string& text) {
  util::json::Value tree;
  if (format == "json") {
    if (Error err = util::json::Unmarshal(text, tree)) return err;
  } else if (format == "yaml" || format == "yml") {
    try {
      auto v = FromYaml(YAML::Load(text));
      if (!v.ok()) return v;
      tree = std::move(*v);
    } catch (const YAML::DeepRecursion& e) {
      // yaml-cpp's own bound, below util::json::kMaxDepth; its text only says "bad file".
      return errors::Errorf("yaml: line {}, column {}: value nested more than {} levels deep",
                            e.mark.line + 1, e.mark.column + 1, e.depth());
    } catch (const YAML::Exception& e) {
      return errors::Errorf("{}", e.what());
    }
  } else {
    if (TomlKeyDepth(text) > static_cast<size_t>(util::json::kMaxDepth)) {
      return errors::Errorf("toml: {}", util::json::NestingError().Text());
    }
    try {
      auto v = FromToml(toml::parse(text), 0);
      if (!v.ok()) return errors::Errorf("toml: {}", v.error().Text());
      tree = std::move(*v);
    } catch (const toml::parse_error& e) {
      return errors::Errorf("toml: line {}, column {}: {}", e.source().begin.line,
                            e.source().begin.column, e.description());
    }
  }
  if (tree.is_null()) return util::json::Value::object();  // an empty document
  if (!tree.is_object()) {
    return errors::Errorf("the top level is a {}, not a map", loose::KindName(tree));
  }
  return tree;
}

util::json::Value LowerKeys(const util::json::Value& v) {
  if (v.is_object()) {
    util::json::Value out = util::json::Value::object();
    for (const auto& [k, e] : v.items()) out[util::text::AsciiLower(k)] = LowerKeys(e);
    return out;
  }
  if (v.is_array()) {
    util::json::Value out = util::json::Value::array();
    for (const auto& e : v) out.push_back(LowerKeys(e));
    return out;
  }
  return v;
}

std::string JoinPath(const std::vector<std::string>& path, size_t n, const char* separator) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += (i ? separator : "") + path[i];
  return out;
}

std::optional<std::string> SetVariable(const EnvLookup& env, const std::string& name) {
  auto v = env(name);
  return v && !v->empty() ? v : std::nullopt;
}

// The override of the first n levels of path: the dotted name (LOG.LEVEL), else the underscore
// name that shells can export (LOG_LEVEL).
std::optional<std::string> Override(const EnvLookup& env, const std::vector<std::string>& path,
                                    size_t n) {
  if (auto v = SetVariable(env, util::text::AsciiUpper(JoinPath(path, n, ".")))) return v;
  return SetVariable(env, util::text::AsciiUpper(JoinPath(path, n, "_")));
}

// The variables Zeebe clients read, as keys of the Zeebe section. Later entries win over earlier
// ones for the same key, so the ZEEBE_ names win over their CAMUNDA_ aliases.
constexpr std::pair<const char*, const char*> kClientVariables[] = {
    {"CAMUNDA_CLIENT_ID", "clientid"},
    {"CAMUNDA_CLIENT_SECRET", "clientsecret"},
    {"CAMUNDA_OAUTH_URL", "authorizationserverurl"},
    {"CAMUNDA_TOKEN_AUDIENCE", "tokenaudience"},
    {"ZEEBE_ADDRESS", "gatewayaddress"},
    {"ZEEBE_CLIENT_ID", "clientid"},
    {"ZEEBE_CLIENT_SECRET", "clientsecret"},
    {"ZEEBE_AUTHORIZATION_SERVER_URL", "authorizationserverurl"},
    {"ZEEBE_TOKEN_AUDIENCE", "tokenaudience"},
    {"ZEEBE_TOKEN_SCOPE", "tokenscope"},
    {"ZEEBE_CA_CERTIFICATE_PATH", "cacertificatepath"},
    {"ZEEBE_INSECURE_CONNECTION", "useplaintextconnection"},
    {"ZEEBE_KEEP_ALIVE", "keepalive"},
};

// Puts the Zeebe clients' variables into the file's tree, as if the file held them, so they win
// over the file and an override of the key itself still wins over them.
void ApplyClientVariables(util::json::Value& tree, const EnvLookup& env) {
  for (const auto& [name, key] : kClientVariables) {
    auto v = SetVariable(env, name);
    if (!v) continue;
    util::json::Value& section = tree["zeebe"];
    if (section.is_null()) section = util::json::Value::object();
    if (section.is_object()) section[key] = *v;
  }
}

// Copies every key the file holds into out, where a set, non-empty environment variable named by
// the key's upper-case path replaces the value, and one named by an enclosing section hides the
// key.
void ApplyEnv(const util::json::Value& node, std::vector<std::string>& path, util::json::Value& out,
              const EnvLookup& env) {
  for (const auto& [key, value] : node.items()) {
    path.push_back(key);
    if (value.is_object()) {
      ApplyEnv(value, path, out, env);
    } else {
      util::json::Value* slot = nullptr;
      auto place = [&]() -> util::json::Value& {
        util::json::Value* cur = &out;
        for (const auto& p : path) cur = &(*cur)[p];
        return *cur;
      };
      if (auto v = Override(env, path, path.size())) {
        slot = &place();
        *slot = *v;
      } else {
        bool hidden = false;
        for (size_t n = 1; n < path.size() && !hidden; ++n) {
          hidden = Override(env, path, n).has_value();
        }
        if (!hidden) place() = value;
      }
    }
    path.pop_back();
  }
}

std::string LocalTimestamp() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
  return buf;
}

}  // namespace

EnvLookup ProcessEnv() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

std::optional<LoadError> Load(const std::vector<std::string>& paths, Config& out,
                              const EnvLookup& env) {
  auto file_error = [](Error err) { return LoadError{LoadError::Stage::kFile, std::move(err)}; };

  std::string format = "env";
  std::string name = "config";
  std::vector<std::string> dirs;
  for (const auto& path : paths) {
    const size_t slash = path.rfind('/');
    // A bare file name lives in the working directory, as it would for any other program.
    const std::string dir = slash == std::string::npos ? "./" : path.substr(0, slash + 1);
    const std::string file = slash == std::string::npos ? path : path.substr(slash + 1);
    // A file name without "." is all base name.
    const size_t dot = file.rfind('.');
    const std::string base = dot == std::string::npos ? file : file.substr(0, dot);
    const std::string ext = dot == std::string::npos ? "" : file.substr(dot + 1);
    if (!base.empty()) name = base;
    if (!ext.empty()) format = ext;
    const std::string abs = Absolute(dir);
    if (std::find(dirs.begin(), dirs.end(), abs) == dirs.end()) dirs.push_back(abs);
  }

  std::string found;
  for (const auto& dir : dirs) {
    const std::string prefix = (dir == "/" ? "" : dir) + "/" + name;
    for (const char* ext : kSearchExtensions) {
      if (IsFile(prefix + "." + ext)) {
        found = prefix + "." + ext;
        break;
      }
    }
    if (found.empty() && IsFile(prefix)) found = prefix;
    if (!found.empty()) break;
  }
  if (found.empty()) {
    std::string list = "[";
    for (size_t i = 0; i < dirs.size(); ++i) list += (i ? " " : "") + util::text::Quote(dirs[i]);
    list += "]";
    return file_error(
        errors::Errorf("Config File {} Not Found in {}", util::text::Quote(name), list));
  }

  // The format comes from the given path's extension, whichever name was found.
  if (format != "json" && format != "yaml" && format != "yml" && format != "toml") {
    return file_error(errors::Errorf("Unsupported Config Type {}", util::text::Quote(format)));
  }
  auto text = ReadWhole(found);
  if (!text.ok()) return file_error(text.error());
  auto tree = ParseTree(format, *text);
  if (!tree.ok()) {
    return file_error(errors::Errorf("While parsing config: {}", tree.error().Text()));
  }

  util::json::Value settings = util::json::Value::object();
  std::vector<std::string> path;
  util::json::Value lowered = LowerKeys(*tree);
  ApplyClientVariables(lowered, env);
  ApplyEnv(lowered, path, settings, env);

  std::vector<std::string> problems;
  loose::Decode(settings, out, "", problems);
  if (!problems.empty()) {
    std::string text_all;
    for (size_t i = 0; i < problems.size(); ++i) text_all += (i ? "; " : "") + problems[i];
    return LoadError{LoadError::Stage::kDecode, errors::Errorf("{}", text_all)};
  }
  return std::nullopt;
}

void MustLoad(const std::vector<std::string>& paths) {
  static std::once_flag once;
  std::call_once(once, [&] {
    auto failure = Load(paths, C, ProcessEnv());
    if (!failure) return;
    const char* what = failure->stage == LoadError::Stage::kFile ? "Fatal error config file: "
                                                                 : "unable to decode into struct: ";
    const std::string line = LocalTimestamp() + " " + what + " " + failure->err.Text() + "\n";
    std::fflush(stdout);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    std::exit(1);
  });
}

void PrintWithJSON(const Config& c, std::ostream& out) {
  Config shown = c;
  for (std::string* secret : {&shown.Redis.Password, &shown.Zeebe.ClientSecret}) {
    if (!secret->empty()) *secret = kPasswordMask;
  }
  auto text = util::json::MarshalIndent(shown, "", " ");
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
