#include "service/init/mqtt/rules.h"

#include <cstdint>

namespace ostrel::init::mqtt {
namespace {

constexpr size_t kMaxStringBytes = 65535;

// The code point of the UTF-8 sequence at text[i], advancing i past it; -1 when the sequence is
// malformed, overlong, a surrogate or beyond U+10FFFF.
int32_t NextCodePoint(std::string_view text, size_t& i) {
  const auto lead = static_cast<uint8_t>(text[i++]);
  if (lead < 0x80) return lead;
  // A multi-byte form: its lead byte (under mask), its continuation bytes, and its smallest code
  // point (anything less is an overlong encoding).
  struct Form {
    uint8_t mask, lead;
    int extra;
    int32_t min;
  };
  static constexpr Form kForms[] = {
      {0xe0, 0xc0, 1, 0x80}, {0xf0, 0xe0, 2, 0x800}, {0xf8, 0xf0, 3, 0x10000}};
  const Form* form = nullptr;
  for (const Form& f : kForms) {
    if ((lead & f.mask) == f.lead) form = &f;
  }
  if (form == nullptr) return -1;
  int32_t cp = lead & static_cast<uint8_t>(~form->mask);
  for (int extra = form->extra; extra > 0; --extra, ++i) {
    if (i >= text.size() || (static_cast<uint8_t>(text[i]) & 0xc0) != 0x80) return -1;
    cp = (cp << 6) | (static_cast<uint8_t>(text[i]) & 0x3f);
  }
  if (cp < form->min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return -1;
  return cp;
}

}  // namespace

Error CheckText(std::string_view name, std::string_view value) {
  if (value.size() > kMaxStringBytes) {
    return errors::Errorf("{} is longer than {} bytes", name, kMaxStringBytes);
  }
  for (size_t i = 0; i < value.size();) {
    const int32_t cp = NextCodePoint(value, i);
    if (cp < 0) return errors::Errorf("{} is not valid UTF-8", name);
    if (cp == 0) return errors::Errorf("{} contains a NUL character", name);
    if (cp < 0x20 || (cp >= 0x7f && cp <= 0x9f)) {
      return errors::Errorf("{} contains the control character U+{:04X}", name, cp);
    }
    if ((cp >= 0xfdd0 && cp <= 0xfdef) || (cp & 0xfffe) == 0xfffe) {
      return errors::Errorf("{} contains the non-character U+{:04X}", name, cp);
    }
  }
  return {};
}

Error CheckPassword(std::string_view value) {
  if (value.size() > kMaxStringBytes) {
    return errors::Errorf("password is longer than {} bytes", kMaxStringBytes);
  }
  if (value.find('\0') != std::string_view::npos) {
    return errors::Error::Message("password contains a NUL character");
  }
  return {};
}

Error CheckTopic(std::string_view topic) {
  if (topic.empty()) return errors::Error::Message("topic is empty");
  if (Error err = CheckText("topic", topic)) return err;
  for (const char wildcard : {'+', '#'}) {
    if (topic.find(wildcard) != std::string_view::npos) {
      return errors::Errorf("topic contains the wildcard {}", wildcard);
    }
  }
  return {};
}

Error CheckQos(int qos) {
  if (qos < 0 || qos > 2) return errors::Errorf("qos {} is not 0, 1 or 2", qos);
  return {};
}

Error CheckProtocolVersion(std::string_view name, int64_t version) {
  if (version != 4 && version != 5) {
    return errors::Errorf("{} {} is not 4 (MQTT 3.1.1) or 5 (MQTT 5)", name, version);
  }
  return {};
}

std::string ExpandClientIdSuffix(std::string_view pattern, std::string_view hostname, long pid) {
  const std::string pid_text = std::to_string(pid);
  const std::pair<std::string_view, std::string_view> kVariables[] = {{"${hostname}", hostname},
                                                                      {"${pid}", pid_text}};
  std::string out;
  for (size_t i = 0; i < pattern.size();) {
    bool replaced = false;
    for (const auto& [name, value] : kVariables) {
      if (pattern.substr(i, name.size()) == name) {
        out += value;
        i += name.size();
        replaced = true;
        break;
      }
    }
    if (!replaced) out += pattern[i++];
  }
  return out;
}

}  // namespace ostrel::init::mqtt
