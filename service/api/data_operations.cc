// Latest and queried data, driver commands, and the rows of extended-data tables.
#include "service/api/client.h"

namespace ostrel::api {

// ---- Data and commands --------------------------------------------------------------------------

Error Client::GetLatest(const Context&, const Header& headers, const QueryOption& q,
                        util::json::Value* result) {
  // The empty braces are the slot for extra URL parameters, which FindWarnQuery fills with
  // "archive"; the null pointer means there is no request body.
  return query(Method::kGet, headers, Service::kCore, "core/data/latest", q, {}, nullptr, result);
}

Error Client::PostLatest(const Context&, const Header& headers, const QueryOption& q,
                         util::json::Value* result) {
  // The path is the one GetLatest uses, but here q travels as the POST body instead of the "query"
  // parameter.
  return postQuery(headers, "core/data/latest", q, result);
}

Error Client::GetQuery(const Context&, const Header& headers, const QueryOption& q,
                       util::json::Value* result) {
  // Only the last path segment separates this from GetLatest, so both accept the same options in
  // the same way.
  return query(Method::kGet, headers, Service::kCore, "core/data/query", q, {}, nullptr, result);
}

Error Client::PostQuery(const Context&, const Header& headers, const QueryOption& q,
                        util::json::Value* result) {
  return postQuery(headers, "core/data/query", q, result);
}

Error Client::ChangeCommand(const Context&, const Header& headers, const std::string& id,
                            const util::json::Value& data, util::json::Value* result) {
  // The id fills the %s in the middle of the path: "d1" gives "driver/driver/d1/command". The body
  // is passed by address, so data has to stay alive for the length of the call.
  return plain(Method::kPost, headers,
               URL(Service::kDriver, FillPath("driver/driver/%s/command", {id})), &data, result);
}

Error Client::BatchCommand(const Context&, const Header& headers, const util::json::Value& data,
                           util::json::Value* result) {
  // No id appears in the path or the parameters, so whatever tells the drivers what to run has to
  // be in data.
  return plain(Method::kPost, headers, URL(Service::kDriver, "driver/driver/batchRun"), &data,
               result);
}

// ---- Extended data ------------------------------------------------------------------------------

Error Client::FindExtQuery(const Context&, const Header& headers, const std::string& tableName,
                           const QueryOption& q, util::json::Value* result) {
  // The table name is part of the path while q selects among its rows, so the name is never read
  // from the filter.
  return query(Method::kGet, headers, Service::kExt, FillPath("ext/ext/%s", {tableName}), q, {},
               nullptr, result);
}

Error Client::FindExtById(const Context&, const Header& headers, const std::string& tableName,
                          const std::string& id, util::json::Value* result) {
  // The order in the braces matters: table first, then id. Both are strings, so swapping them
  // still compiles and addresses another record.
  return plain(Method::kGet, headers,
               URL(Service::kExt, FillPath("ext/ext/%s/%s", {tableName, id})), nullptr, result);
}

Error Client::SaveExt(const Context&, const Header& headers, const std::string& tableName,
                      const util::json::Value& data, util::json::Value* result) {
  // FindExtQuery and DelExtAll use this same path; the POST method alone makes the request a save.
  return plain(Method::kPost, headers, URL(Service::kExt, FillPath("ext/ext/%s", {tableName})),
               &data, result);
}

Error Client::SaveManyExt(const Context&, const Header& headers, const std::string& tableName,
                          const util::json::Value& data, util::json::Value* result) {
  // Here "many" follows the table name, whereas UpdateManyExt and DelManyExt put it before the
  // name. For table "t" this is "ext/ext/t/many", not "ext/ext/many/t".
  return plain(Method::kPost, headers, URL(Service::kExt, FillPath("ext/ext/%s/many", {tableName})),
               &data, result);
}

Error Client::UpdateExtById(const Context&, const Header& headers, const std::string& tableName,
                            const std::string& id, const util::json::Value& data,
                            util::json::Value* result) {
  // Path and body match those of ReplaceExtById; PATCH instead of PUT is the whole difference
  // between the two requests.
  return plain(Method::kPatch, headers,
               URL(Service::kExt, FillPath("ext/ext/%s/%s", {tableName, id})), &data, result);
}

Error Client::UpdateManyExt(const Context&, const Header& headers, const std::string& tableName,
                            const QueryOption& q, const util::json::Value& data,
                            util::json::Value* result) {
  // This request carries both halves: q goes out as the URL's query option to pick the rows, and
  // data goes out as the body with the change.
  return query(Method::kPatch, headers, Service::kExt, FillPath("ext/ext/many/%s", {tableName}), q,
               {}, &data, result);
}

Error Client::ReplaceExtById(const Context&, const Header& headers, const std::string& tableName,
                             const std::string& id, const util::json::Value& data,
                             util::json::Value* result) {
  // PUT sends data as the replacement for the record, where UpdateExtById sends it as a PATCH.
  return plain(Method::kPut, headers,
               URL(Service::kExt, FillPath("ext/ext/%s/%s", {tableName, id})), &data, result);
}

Error Client::DelExtById(const Context&, const Header& headers, const std::string& tableName,
                         const std::string& id, util::json::Value* result) {
  return plain(Method::kDelete, headers,
               URL(Service::kExt, FillPath("ext/ext/%s/%s", {tableName, id})), nullptr, result);
}

Error Client::DelManyExt(const Context&, const Header& headers, const std::string& tableName,
                         const QueryOption& q, util::json::Value* result) {
  // The rows to delete are described by q alone. A default QueryOption leaves out all its fields,
  // so it puts no filter or limit in the request.
  return query(Method::kDelete, headers, Service::kExt, FillPath("ext/ext/many/%s", {tableName}), q,
               {}, nullptr, result);
}

Error Client::DelExtAll(const Context&, const Header& headers, const std::string& tableName,
                        util::json::Value* result) {
  // The path ends at the table name, with neither id nor query option, so the request addresses
  // the table's rows as a whole.
  return plain(Method::kDelete, headers, URL(Service::kExt, FillPath("ext/ext/%s", {tableName})),
               nullptr, result);
}

}  // namespace ostrel::api
