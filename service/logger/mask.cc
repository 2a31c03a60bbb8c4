#include "service/logger/mask.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>

#include "service/util/text/strings.h"
#include "service/util/text/url.h"

namespace ostrel::logger {
namespace {

constexpr std::string_view kMask = "***";

bool IsPasswordKey(std::string_view key) { return util::text::EqualFold(key, "password"); }

// Text that is not JSON, or breaks off, loses whatever follows a quoted "password" key (any case,
// quotes escaped or not) and its colon: where the value ends cannot be known.
std::string MaskPasswordKeys(std::string s) {
  constexpr size_t kKey = std::string_view("password").size();
  for (size_t at = 1; at + kKey <= s.size(); ++at) {
    if (s[at - 1] != '"' || !IsPasswordKey(std::string_view(s).substr(at, kKey))) continue;
    size_t i = at + kKey;
    while (i < s.size() && s[i] == '\\') ++i;
    if (i == s.size() || s[i] != '"') continue;
    ++i;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r' || s[i] == '\n')) ++i;
    if (i < s.size() && s[i] == ':') return s.replace(i + 1, std::string::npos, kMask);
  }
  return s;
}

// strings: how many JSON texts inside strings enclose v; level: how deep v sits in all of them,
// which stops the unpacking of further texts well before the stack could run out.
util::json::Value Mask(const util::json::Value& v, int strings, int level);

// A string that holds JSON (a header that carries a configuration) is masked inside.
util::json::Value MaskString(const std::string& s, int strings, int level) {
  if (strings < 8 && level < util::json::kMaxDepth && !s.empty() &&
      (s.front() == '{' || s.front() == '[')) {
    util::json::Value inner;
    if (!util::json::Unmarshal(s, inner)) {
      util::json::Value masked = Mask(inner, strings + 1, level);
      if (masked == inner) return s;  // nothing secret: keep the text as it was written
      if (Result<std::string> text = util::json::Marshal(masked); text.ok())
        return std::move(*text);
    }
  }
  return util::text::MaskURLsIn(MaskPasswordKeys(s));
}

util::json::Value Mask(const util::json::Value& v, int strings, int level) {
  if (v.is_object()) {
    util::json::Value out = util::json::Value::object();
    for (const auto& [key, member] : v.items()) {
      const bool secret = IsPasswordKey(key) && !member.is_null() &&
                          !(member.is_string() && member.get_ref<const std::string&>().empty());
      out[key] = secret ? util::json::Value(kMask) : Mask(member, strings, level + 1);
    }
    return out;
  }
  if (v.is_array()) {
    util::json::Value out = util::json::Value::array();
    for (const util::json::Value& e : v) out.push_back(Mask(e, strings, level + 1));
    return out;
  }
  if (v.is_string()) return MaskString(v.get_ref<const std::string&>(), strings, level);
  return v;
}

}  // namespace

util::json::Value MaskSecrets(const util::json::Value& v) { return Mask(v, 0, 0); }

std::string MaskValues(std::string text, const std::vector<std::string>& values) {
  std::vector<std::string> forms;
  for (const std::string& value : values) {
    if (value.empty()) continue;
    forms.push_back(value);
    if (Result<std::string> quoted = util::json::Marshal(util::json::Value(value)); quoted.ok()) {
      std::string escaped = quoted->substr(1, quoted->size() - 2);
      if (escaped != value) forms.push_back(std::move(escaped));
    }
  }
  std::sort(forms.begin(), forms.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const std::string& form : forms) {
    for (size_t at = text.find(form); at != std::string::npos; at = text.find(form, at)) {
      text.replace(at, form.size(), kMask);
      at += kMask.size();
    }
  }
  return text;
}

}  // namespace ostrel::logger
