// QueryOption: the query record that the platform services read from the parameter "query" (or
// from the body of the POST data queries). Absent optional fields and empty maps and lists are
// left out of its JSON text; a present 0 or false is written. A plain value; no shared state.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "service/util/json/json.h"

namespace ostrel::api {

// One element of an aggregation stage, written as {"Key":...,"Value":...}.
struct PipelineElement {
  std::string Key;
  util::json::Value Value;

  template <class Self, class V>
  static void Fields(Self& self, V&& v) {
    v("Key", self.Key);
    v("Value", self.Value);
  }
};

using PipelineStage = std::vector<PipelineElement>;

struct QueryOption {
  std::optional<int64_t> Limit;
  std::optional<int64_t> Skip;
  std::map<std::string, int64_t> Sort;
  util::json::Map Filter;
  std::optional<bool> WithCount;
  std::optional<bool> WithoutBody;
  util::json::Map Project;
  util::json::Map GroupFields;
  util::json::Map GroupBy;
  std::optional<bool> HasForeignKey;
  util::json::List QueryLookupList;
  std::optional<bool> SortFirst;
  std::optional<std::vector<PipelineStage>> Pipeline;

  template <class Self, class V>
  static void Fields(Self& self, V&& v) {
    v("limit", self.Limit, util::json::OmitEmpty);
    v("skip", self.Skip, util::json::OmitEmpty);
    v("sort", self.Sort, util::json::OmitEmpty);
    v("filter", self.Filter, util::json::OmitEmpty);
    v("withCount", self.WithCount, util::json::OmitEmpty);
    v("withoutBody", self.WithoutBody, util::json::OmitEmpty);
    v("project", self.Project, util::json::OmitEmpty);
    v("groupFields", self.GroupFields, util::json::OmitEmpty);
    v("groupBy", self.GroupBy, util::json::OmitEmpty);
    v("hasForeignKey", self.HasForeignKey, util::json::OmitEmpty);
    v("queryLookupList", self.QueryLookupList, util::json::OmitEmpty);
    v("sortFirst", self.SortFirst, util::json::OmitEmpty);
    v("pipeline", self.Pipeline, util::json::OmitEmpty);
  }
};

}  // namespace ostrel::api
