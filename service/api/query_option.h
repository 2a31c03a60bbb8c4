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
  json::Value Value;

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
  json::Map Filter;
  std::optional<bool> WithCount;
  std::optional<bool> WithoutBody;
  json::Map Project;
  json::Map GroupFields;
  json::Map GroupBy;
  std::optional<bool> HasForeignKey;
  json::List QueryLookupList;
  std::optional<bool> SortFirst;
  std::optional<std::vector<PipelineStage>> Pipeline;

  template <class Self, class V>
  static void Fields(Self& self, V&& v) {
    v("limit", self.Limit, json::OmitEmpty);
    v("skip", self.Skip, json::OmitEmpty);
    v("sort", self.Sort, json::OmitEmpty);
    v("filter", self.Filter, json::OmitEmpty);
    v("withCount", self.WithCount, json::OmitEmpty);
    v("withoutBody", self.WithoutBody, json::OmitEmpty);
    v("project", self.Project, json::OmitEmpty);
    v("groupFields", self.GroupFields, json::OmitEmpty);
    v("groupBy", self.GroupBy, json::OmitEmpty);
    v("hasForeignKey", self.HasForeignKey, json::OmitEmpty);
    v("queryLookupList", self.QueryLookupList, json::OmitEmpty);
    v("sortFirst", self.SortFirst, json::OmitEmpty);
    v("pipeline", self.Pipeline, json::OmitEmpty);
  }
};

}  // namespace ostrel::api
