/*
 * Lays environment variables over the parsed file tree. ApplyEnv walks the tree depth first, with
 * path as the stack of keys above the current value, and asks Override for each leaf. Variables
 * for keys absent from the tree have no effect.
 */
#include "internal/app/config/env_overrides.h"

#include <cstdlib>

#include "service/util/text/strings.h"

namespace ostrel::app::config {

std::optional<std::string> SetVariable(const EnvLookup& env, const std::string& name) {
  auto v = env(name);
  return v && !v->empty() ? v : std::nullopt;
}

namespace {

std::string JoinPath(const std::vector<std::string>& path, size_t n, const char* separator) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += (i ? separator : "") + path[i];
  return out;
}

// The override of the first n levels of path: the dotted name (LOG.LEVEL), else the underscore
// name that shells can export (LOG_LEVEL).
std::optional<std::string> Override(const EnvLookup& env, const std::vector<std::string>& path,
                                    size_t n) {
  // The dotted name wins when both are set. Underscore names can coincide: a.b and a_b both look
  // up A_B.
  if (auto v = SetVariable(env, util::text::AsciiUpper(JoinPath(path, n, ".")))) return v;
  return SetVariable(env, util::text::AsciiUpper(JoinPath(path, n, "_")));
}

}  // namespace

void ApplyEnv(const util::json::Value& node, std::vector<std::string>& path, util::json::Value& out,
              const EnvLookup& env) {
  for (const auto& [key, value] : node.items()) {
    path.push_back(key);
    if (value.is_object()) {
      ApplyEnv(value, path, out, env);
    } else {
      util::json::Value* slot = nullptr;
      // Creates the enclosing sections on first use, so a section whose keys are all hidden does
      // not appear in out.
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
        // For log.level only LOG is tried here. The key's own variable was tested first and so
        // beats the section's.
        for (size_t n = 1; n < path.size() && !hidden; ++n) {
          hidden = Override(env, path, n).has_value();
        }
        if (!hidden) place() = value;
      }
    }
    path.pop_back();
  }
}

EnvLookup ProcessEnv() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

}  // namespace ostrel::app::config
