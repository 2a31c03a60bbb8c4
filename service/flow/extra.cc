/*
 * Answers a parameter by its marker, the first dot-separated part that begins with "#$". A
 * "#$time" prefix is settled from the job's clock before anything else is read. A system variable
 * is queried by its uid; any other marker ends a path into the job's variables, where an id and a
 * "_tableName" select the platform record to fetch. Both platform routes finish alike: the answer
 * is marshalled to JSON text and LookupPath reads the wanted member from it.
 */
#include "service/flow/extra.h"

#include <fmt/format.h>

#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "service/api/client.h"
#include "service/api/query_option.h"
#include "service/util/json/json.h"

namespace ostrel::flow {
namespace {

// The record of a platform system variable, as far as it is read here.
struct SystemVariable {
  std::string Uid;
  std::string Type;
  util::json::Value Value;

  // Self is deduced, so one member list serves a const record being written and a mutable one
  // being read. The key "value" must stay as it is: SystemVariableValue looks it up in the
  // marshalled text.
  template <class Self, class V>
  static void Fields(Self& self, V&& v) {
    v("uid", self.Uid);
    v("type", self.Type);
    v("value", self.Value);
  }
};

// Returns at least one part, so callers may read parts[0] even for an empty s. Empty parts are
// kept: "a..b" gives "a", "" and "b". The parts are views into s, which must outlive them.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    const size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

// Joins the half-open range [from, to) and gives an empty string when it is empty.
std::string Join(const std::vector<std::string_view>& parts, size_t from, size_t to) {
  std::string out;
  for (size_t i = from; i < to; ++i) {
    if (i > from) out += '.';
    out.append(parts[i]);
  }
  return out;
}

Result<LookupResult> TimeVariable(const util::clock::Clock& clock, std::string_view param) {
  const std::vector<std::string_view> parts = Split(param, ',');
  // FindExtra routes here by prefix alone, so a name such as "#$timer" arrives too and is refused
  // by this exact comparison.
  if (parts[0] != "#$time") return errors::Errorf("系统时间变量格式不正确");
  const std::time_t t = std::chrono::system_clock::to_time_t(clock.Now());
  std::tm tm{};
  // Gives the process's local time; the reentrant form is needed because several jobs may run side
  // by side.
  localtime_r(&t, &tm);
  // tm_year counts from 1900 and tm_mon from 0, so 124 and 0 print as "2024-01".
  std::string text = fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  // Only an exact "date" as second part drops the time of day; "#$time" and "#$time,x" both keep
  // it.
  if (parts.size() < 2 || parts[1] != "date") {
    text += fmt::format(" {:02}:{:02}:{:02}", tm.tm_hour, tm.tm_min, tm.tm_sec);
  }
  return LookupResult::FromString(std::move(text));
}

std::string TextOf(std::string_view document, std::string_view path) {
  std::optional<LookupResult> r = LookupPath(document, path);
  return r ? r->TextForm() : std::string();
}

Result<LookupResult> SystemVariableValue(const Context& ctx, api::Client& client,
                                         const std::string& project, std::string_view param,
                                         std::string_view uid) {
  api::QueryOption query;
  query.Filter = util::json::Map{{"uid", std::string(uid)}};
  query.Project = util::json::Map{{"uid", 1}, {"type", 1}, {"value", 1}};
  const api::Header header{{"x-request-project", project}};
  util::json::Value found;
  if (Error err = client.FindSystemVariableQuery(ctx, header, query, &found)) {
    return errors::Errorf("项目[{}]查询系统变量[{}]错误,{}", project, param, err.Text());
  }
  // The query answers with a list; if it holds several records, the first is used.
  std::vector<SystemVariable> records;
  if (Error err = util::json::FromValue(found, records)) {
    return errors::Errorf("项目[{}]查询系统变量[{}]错误,{}", project, param, err.Text());
  }
  if (records.empty()) return errors::Errorf("项目[{}]系统变量[{}]未找到", project, uid);
  Result<std::string> doc = util::json::Marshal(records.front());
  if (!doc.ok()) {
    return errors::Errorf("项目[{}]系统变量[{}]值转字节错误,{}", project, param,
                          doc.error().Text());
  }
  if (std::optional<LookupResult> v = LookupPath(*doc, "value")) return std::move(*v);
  return LookupResult{};  // always written by Marshal; kept for safety
}

// Fetches the record a reference names; an unknown table gives the empty record.
Result<util::json::Value> FetchRecord(const Context& ctx, api::Client& client,
                                      const std::string& project, std::string_view param,
                                      const std::string& table, const std::string& id) {
  using Fetch = Error (api::Client::*)(const Context&, const api::Header&, const std::string&,
                                       util::json::Value*);
  struct TableKind {
    const char* table;
    Fetch fetch;
    const char* what;
  };
  // Each row ties a table name to the client call that fetches it and to the word its error
  // message uses.
  static const TableKind kKinds[] = {
      {"node", &api::Client::FindNodeById, "资产"},
      {"user", &api::Client::FindUserById, "用户"},
      {"model", &api::Client::FindModelById, "模型"},
      {"department", &api::Client::FindDepartmentById, "部门"},
  };
  for (const TableKind& k : kKinds) {
    if (table != k.table) continue;
    const api::Header header{{"x-request-project", project}};
    util::json::Value record;
    if (Error err = (client.*k.fetch)(ctx, header, id, &record)) {
      return errors::Errorf("项目[{}]变量[{}]查询{}错误,{}", project, param, k.what, err.Text());
    }
    return record;
  }
  return util::json::Value(util::json::Map{});
}

}  // namespace

Result<LookupResult> FindExtra(const JobScope& job, std::string_view param) {
  // Comes before the project and client checks, so time variables work in a job that has neither.
  if (param.starts_with("#$time")) return TimeVariable(*job.clock, param);

  const std::vector<std::string_view> parts = Split(param, '.');
  // For "a.#$dev.name" the marker is 1. When "#$" occurs only inside a part, as in "x#$y.name", no
  // part matches and the first one serves as the marker.
  size_t marker = 0;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (parts[i].starts_with("#$")) {
      marker = i;
      break;
    }
  }
  // Guarantees that parts[marker + 1] exists for the code below; "#$dev" alone fails here.
  if (marker + 1 >= parts.size()) return errors::Errorf("变量[{}]配置格式不正确", param);

  if (!job.project || job.project->empty()) return errors::Errorf("项目ID变量为空");
  const std::string& project = *job.project;

  if (parts[marker] == "#$systemVariable") {
    if (job.apiClient == nullptr)
      return errors::Errorf("项目[{}]查询系统变量[{}]错误,{}", project, param, job.withoutClient);
    return SystemVariableValue(job.ctx, *job.apiClient, project, param, parts[marker + 1]);
  }

  const std::string prefix = Join(parts, 0, marker + 1);
  // The result is kept beside its text because the node shortcut below returns it in its own form.
  // With "#$dev.name" the path read is "#$dev.id".
  std::optional<LookupResult> idResult = LookupPath(job.variables, prefix + ".id");
  const std::string id = idResult ? idResult->TextForm() : std::string();
  if (id.empty()) return errors::Errorf("项目[{}]变量[{}]ID变量为空", project, param);
  const std::string table = TextOf(job.variables, prefix + "._tableName");
  if (table.empty()) return errors::Errorf("项目[{}]变量[{}]表名变量为空", project, param);

  // A node's id already is its uid, so this needs neither a platform call nor a client.
  if (table == "node" && parts[marker + 1] == "uid") return std::move(*idResult);

  util::json::Value record = util::json::Map{};
  // These names repeat the rows of kKinds, so a new table must be added in both places. Any other
  // table leaves the record empty, and the lookup below then reports the variable as not existing.
  if (table == "node" || table == "user" || table == "model" || table == "department") {
    if (job.apiClient == nullptr) {
      return errors::Errorf("项目[{}]变量[{}]查询数据错误,{}", project, param, job.withoutClient);
    }
    Result<util::json::Value> fetched =
        FetchRecord(job.ctx, *job.apiClient, project, param, table, id);
    if (!fetched.ok()) return fetched.error();
    record = std::move(*fetched);
  }
  Result<std::string> doc = util::json::Marshal(record);
  if (!doc.ok()) {
    return errors::Errorf("项目[{}]变量[{}]查询数据转字节错误,{}", project, param,
                          doc.error().Text());
  }
  if (std::optional<LookupResult> v = LookupPath(*doc, Join(parts, marker + 1, parts.size()))) {
    return std::move(*v);
  }
  return errors::Errorf("项目[{}]变量[{}]变量不存在", project, param);
}

}  // namespace ostrel::flow
