// The keys of a configuration file that name no setting, found by walking the records' own field
// lists beside the file's tree, so a key added to a record is known here without a second list.
// A misspelt key would otherwise be ignored without a word; the loader warns of them once, with
// the known key nearest to each when one is close. Internal to the loader.
//
// Thread-safety: pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "service/util/json/json.h"
#include "service/util/text/strings.h"

namespace ostrel::app::config {

struct UnknownKey {
  std::string path;     // as the file writes it, sections joined by ".": "zeebe.MaxJobActive"
  std::string nearest;  // the field name closest to the last key when one is close, else empty
};

// Of names, the one closest to key without regard to case, when it is close enough to be a slip
// of the keyboard (a letter left out, added, changed, or two swapped); empty otherwise.
std::string NearestName(std::string_view key, const std::vector<std::string>& names);

// One line naming every unknown key: "unknown configuration keys are ignored: `Zeeebe` (did you
// mean `Zeebe`?), `zeebe.x`". Empty when there are none.
std::string UnknownKeysLine(const std::vector<UnknownKey>& unknown);

// Appends to out the keys of tree (a map, as written in the file) that match no field of T without
// regard to case, and those of the sections below it; path names tree ("" at the top).
template <util::json::Record T>
void FindUnknownKeys(const util::json::Value& tree, const std::string& path,
                     std::vector<UnknownKey>& out) {
  if (!tree.is_object()) return;  // decoding reports a section of the wrong kind
  T record{};
  std::vector<std::string> names;
  T::Fields(record, [&](const char* field, auto&, auto...) { names.emplace_back(field); });
  for (const auto& item : tree.items()) {
    const std::string& key = item.key();
    const util::json::Value& value = item.value();
    const std::string key_path = path.empty() ? key : path + "." + key;
    bool known = false;
    T::Fields(record, [&](const char* field, auto& member, auto...) {
      if (known || !util::text::EqualFold(key, field)) return;
      known = true;
      using Member = std::remove_cvref_t<decltype(member)>;
      if constexpr (util::json::Record<Member>) FindUnknownKeys<Member>(value, key_path, out);
    });
    if (!known) out.push_back({key_path, NearestName(key, names)});
  }
}

}  // namespace ostrel::app::config
