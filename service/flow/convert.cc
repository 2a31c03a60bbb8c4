#include "service/flow/convert.h"

#include <utility>
#include <vector>

#include "service/flow/template.h"
#include "service/util/text/strings.h"

namespace ostrel::flow {
namespace {

constexpr std::string_view kEscapedDollar = "@#$";

// s with every "@#$" replaced by "$"; most texts have none and pass through without a copy.
std::string UnescapeDollars(std::string s) {
  if (s.find(kEscapedDollar) == std::string::npos) return s;
  return util::text::ReplaceAll(s, kEscapedDollar, "$");
}

// depth: how many lists and maps hold value.
Error ConvertAt(const JobScope& job, util::json::Value& value, int depth) {
  if (value.is_object()) {
    if (depth >= util::json::kMaxDepth) return util::json::NestingError();
    util::json::Map& map = value.get_ref<util::json::Map&>();
    // Renamed entries go back in after the walk so that none is visited twice.
    std::vector<std::pair<std::string, util::json::Value>> renamed;
    for (auto it = map.begin(); it != map.end();) {
      if (Error err = ConvertAt(job, it->second, depth + 1)) return err;
      if (it->first.find(kEscapedDollar) == std::string::npos) {
        ++it;
        continue;
      }
      renamed.emplace_back(UnescapeDollars(it->first), std::move(it->second));
      it = map.erase(it);
    }
    for (auto& [key, v] : renamed) map.insert_or_assign(std::move(key), std::move(v));
    return {};
  }
  if (value.is_array()) {
    if (depth >= util::json::kMaxDepth) return util::json::NestingError();
    for (util::json::Value& element : value.get_ref<util::json::List&>()) {
      if (Error err = ConvertAt(job, element, depth + 1)) return err;
    }
    return {};
  }
  if (value.is_string()) {
    const std::string& original = value.get_ref<const std::string&>();
    Result<util::json::Value> r = TemplateParse(job, original);
    if (!r.ok()) return errors::Errorf("替换模版[{}]数据错误,{}", original, r.error().Text());
    if (r->is_string()) {
      value = UnescapeDollars(std::move(r->get_ref<std::string&>()));
    } else if (util::json::DeeperThan(*r, util::json::kMaxDepth - depth)) {
      // A whole-string template's value nests below the string's own place.
      return errors::Errorf("替换模版[{}]数据错误,{}", original, util::json::NestingError().Text());
    } else {
      value = std::move(*r);
    }
    return {};
  }
  return {};
}

}  // namespace

Error ConvertVariableInPlace(const JobScope& job, util::json::Value& value) {
  return ConvertAt(job, value, 0);
}

Result<util::json::Value> ConvertVariable(const JobScope& job, util::json::Value value) {
  if (Error err = ConvertVariableInPlace(job, value)) return err;
  return value;
}

}  // namespace ostrel::flow
