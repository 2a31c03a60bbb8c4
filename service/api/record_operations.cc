// The platform's records: the table of the common forms, one row an operation, and the members
// that deviate from it.
#include <string>
#include <string_view>

#include "service/api/client.h"

namespace ostrel::api {
namespace {

// A record kind: its service and collection path.
struct Kind {
  // Given separately because it can't be derived from the kind's name: handlers belong to kEvent,
  // for example, and tables to kExt.
  Service service;
  // Points at a string literal, so the view stays valid for the whole run. It has no slash at
  // either end, because ItemPath adds the one before the id.
  std::string_view path;
};

// These constants repeat the service and path columns of the table in kinds.h, and the rows
// further down match its YES flags. A change to a kind has to be made in both places.
constexpr Kind kEvent{Service::kEvent, "event/event"};
constexpr Kind kHandler{Service::kEvent, "event/eventHandler"};
constexpr Kind kModel{Service::kCore, "core/model"};
// Nodes have no by-id row below, since FindNodeById needs an extra path segment before the id.
constexpr Kind kNode{Service::kCore, "core/node"};
// Settings have rows for query, find, save and delete; their update and replace take no id and are
// written by hand.
constexpr Kind kSetting{Service::kCore, "core/setting"};
constexpr Kind kTable{Service::kExt, "ext/table"};
constexpr Kind kUser{Service::kCore, "core/user"};
// No row uses this kind: its operations take an archive flag, which the common forms have no place
// for.
constexpr Kind kWarn{Service::kWarning, "warning/warning"};
constexpr Kind kGateway{Service::kGateway, "gateway/gateway"};
constexpr Kind kLog{Service::kCore, "core/log"};
constexpr Kind kFlow{Service::kFlow, "flow/flow"};
constexpr Kind kSystemVariable{Service::kCore, "core/systemVariable"};
// The single row for departments is the find by id.
constexpr Kind kDepartment{Service::kCore, "core/department"};
// Finding a flow task by id is written by hand because it also returns the HTTP status; the other
// operations are ordinary rows.
constexpr Kind kFlowTask{Service::kFlow, "flow/flowTask"};

// The path of one record of kind: the collection path "/" the escaped id.
std::string ItemPath(const Kind& kind, const std::string& id) {
  // With kEvent and id "a1" the result is "event/event/a1". Only the id goes through
  // EscapeSegment, as the slashes of the collection path must remain separators. The path is
  // turned into a std::string first because a string_view can't be joined with +. An empty id
  // leaves a path ending in "/".
  return std::string(kind.path) + "/" + EscapeSegment(id);
}

// Spells the flag out as a word, where std::to_string would give "1" or "0". Both results are
// literals, so the returned view can't dangle.
std::string_view ArchiveText(bool archive) { return archive ? "true" : "false"; }

}  // namespace

// The common forms of a record operation (see client.h); each row below defines one operation.
#define OSTREL_API_FIND_QUERY(Op, kind)                                                           \
  Error Client::Op(const Context&, const Header& headers, const QueryOption& q,                   \
                   util::json::Value* result) {                                                   \
    return query(Method::kGet, headers, (kind).service, std::string((kind).path), q, {}, nullptr, \
                 result);                                                                         \
  }
// Puts the id in the path and sends no query option and no body. As in the other forms, kind is
// parenthesized so that an expression can be passed for it.
#define OSTREL_API_FIND_BY_ID(Op, kind)                                                     \
  Error Client::Op(const Context&, const Header& headers, const std::string& id,            \
                   util::json::Value* result) {                                             \
    return plain(Method::kGet, headers, URL((kind).service, ItemPath((kind), id)), nullptr, \
                 result);                                                                   \
  }
// Posts to the collection path itself. The operation has no id parameter, so an id chosen by the
// caller can only travel inside data.
#define OSTREL_API_SAVE(Op, kind)                                                          \
  Error Client::Op(const Context&, const Header& headers, const util::json::Value& data,   \
                   util::json::Value* result) {                                            \
    return plain(Method::kPost, headers, URL((kind).service, (kind).path), &data, result); \
  }
// Builds the same URL as the find by id; the DELETE method is what turns the request into a
// removal, and there is no body.
#define OSTREL_API_DEL_BY_ID(Op, kind)                                                         \
  Error Client::Op(const Context&, const Header& headers, const std::string& id,               \
                   util::json::Value* result) {                                                \
    return plain(Method::kDelete, headers, URL((kind).service, ItemPath((kind), id)), nullptr, \
                 result);                                                                      \
  }
// Takes the id for the path and data for the body. An id inside data plays no part in choosing the
// URL.
#define OSTREL_API_UPDATE_BY_ID(Op, kind)                                                   \
  Error Client::Op(const Context&, const Header& headers, const std::string& id,            \
                   const util::json::Value& data, util::json::Value* result) {              \
    return plain(Method::kPatch, headers, URL((kind).service, ItemPath((kind), id)), &data, \
                 result);                                                                   \
  }
// Has the same parameters and URL as the update form, so giving a row the wrong macro would
// compile and send PUT instead of PATCH.
#define OSTREL_API_REPLACE_BY_ID(Op, kind)                                                         \
  Error Client::Op(const Context&, const Header& headers, const std::string& id,                   \
                   const util::json::Value& data, util::json::Value* result) {                     \
    return plain(Method::kPut, headers, URL((kind).service, ItemPath((kind), id)), &data, result); \
  }

// clang-format off
OSTREL_API_FIND_QUERY(FindEventQuery, kEvent)
OSTREL_API_FIND_BY_ID(FindEventById, kEvent)
OSTREL_API_SAVE(SaveEvent, kEvent)
OSTREL_API_DEL_BY_ID(DelEventById, kEvent)
OSTREL_API_UPDATE_BY_ID(UpdateEventById, kEvent)
OSTREL_API_REPLACE_BY_ID(ReplaceEventById, kEvent)
OSTREL_API_FIND_QUERY(FindHandlerQuery, kHandler)
OSTREL_API_FIND_BY_ID(FindHandlerById, kHandler)
OSTREL_API_SAVE(SaveHandler, kHandler)
OSTREL_API_DEL_BY_ID(DelHandlerById, kHandler)
OSTREL_API_UPDATE_BY_ID(UpdateHandlerById, kHandler)
OSTREL_API_REPLACE_BY_ID(ReplaceHandlerById, kHandler)
OSTREL_API_FIND_QUERY(FindModelQuery, kModel)
OSTREL_API_FIND_BY_ID(FindModelById, kModel)
OSTREL_API_SAVE(SaveModel, kModel)
OSTREL_API_DEL_BY_ID(DelModelById, kModel)
OSTREL_API_UPDATE_BY_ID(UpdateModelById, kModel)
OSTREL_API_REPLACE_BY_ID(ReplaceModelById, kModel)
OSTREL_API_FIND_QUERY(FindNodeQuery, kNode)
OSTREL_API_SAVE(SaveNode, kNode)
OSTREL_API_DEL_BY_ID(DelNodeById, kNode)
OSTREL_API_UPDATE_BY_ID(UpdateNodeById, kNode)
OSTREL_API_REPLACE_BY_ID(ReplaceNodeById, kNode)
OSTREL_API_FIND_QUERY(FindSettingQuery, kSetting)
OSTREL_API_FIND_BY_ID(FindSettingById, kSetting)
OSTREL_API_SAVE(SaveSetting, kSetting)
OSTREL_API_DEL_BY_ID(DelSettingById, kSetting)
OSTREL_API_FIND_QUERY(FindTableQuery, kTable)
OSTREL_API_FIND_BY_ID(FindTableById, kTable)
OSTREL_API_SAVE(SaveTable, kTable)
OSTREL_API_DEL_BY_ID(DelTableById, kTable)
OSTREL_API_UPDATE_BY_ID(UpdateTableById, kTable)
OSTREL_API_REPLACE_BY_ID(ReplaceTableById, kTable)
OSTREL_API_FIND_QUERY(FindUserQuery, kUser)
OSTREL_API_FIND_BY_ID(FindUserById, kUser)
OSTREL_API_SAVE(SaveUser, kUser)
OSTREL_API_DEL_BY_ID(DelUserById, kUser)
OSTREL_API_UPDATE_BY_ID(UpdateUserById, kUser)
OSTREL_API_REPLACE_BY_ID(ReplaceUserById, kUser)
OSTREL_API_FIND_QUERY(FindGatewayQuery, kGateway)
OSTREL_API_FIND_BY_ID(FindGatewayById, kGateway)
OSTREL_API_SAVE(SaveGateway, kGateway)
OSTREL_API_DEL_BY_ID(DelGatewayById, kGateway)
OSTREL_API_UPDATE_BY_ID(UpdateGatewayById, kGateway)
OSTREL_API_REPLACE_BY_ID(ReplaceGatewayById, kGateway)
OSTREL_API_FIND_QUERY(FindLogQuery, kLog)
OSTREL_API_FIND_BY_ID(FindLogById, kLog)
OSTREL_API_SAVE(SaveLog, kLog)
OSTREL_API_DEL_BY_ID(DelLogById, kLog)
OSTREL_API_UPDATE_BY_ID(UpdateLogById, kLog)
OSTREL_API_REPLACE_BY_ID(ReplaceLogById, kLog)
OSTREL_API_FIND_QUERY(FindFlowQuery, kFlow)
OSTREL_API_FIND_BY_ID(FindFlowById, kFlow)
OSTREL_API_SAVE(SaveFlow, kFlow)
OSTREL_API_DEL_BY_ID(DelFlowById, kFlow)
OSTREL_API_UPDATE_BY_ID(UpdateFlowById, kFlow)
OSTREL_API_REPLACE_BY_ID(ReplaceFlowById, kFlow)
OSTREL_API_FIND_QUERY(FindSystemVariableQuery, kSystemVariable)
OSTREL_API_FIND_BY_ID(FindSystemVariableById, kSystemVariable)
OSTREL_API_SAVE(SaveSystemVariable, kSystemVariable)
OSTREL_API_DEL_BY_ID(DelSystemVariableById, kSystemVariable)
OSTREL_API_UPDATE_BY_ID(UpdateSystemVariableById, kSystemVariable)
OSTREL_API_REPLACE_BY_ID(ReplaceSystemVariableById, kSystemVariable)
OSTREL_API_FIND_BY_ID(FindDepartmentById, kDepartment)
OSTREL_API_FIND_QUERY(FindFlowTaskQuery, kFlowTask)
OSTREL_API_SAVE(SaveFlowTask, kFlowTask)
OSTREL_API_DEL_BY_ID(DelFlowTaskById, kFlowTask)
OSTREL_API_UPDATE_BY_ID(UpdateFlowTaskById, kFlowTask)
OSTREL_API_REPLACE_BY_ID(ReplaceFlowTaskById, kFlowTask)
// clang-format on

#undef OSTREL_API_FIND_QUERY
#undef OSTREL_API_FIND_BY_ID
#undef OSTREL_API_SAVE
#undef OSTREL_API_DEL_BY_ID
#undef OSTREL_API_UPDATE_BY_ID
#undef OSTREL_API_REPLACE_BY_ID

Error Client::FindNodeById(const Context&, const Header& headers, const std::string& id,
                           util::json::Value* result) {
  // The fixed segment "_id" stands between collection and id, so "n1" gives "core/node/_id/n1"
  // where ItemPath would give "core/node/n1". The update, replace and delete rows for nodes use
  // the ItemPath form.
  return plain(Method::kGet, headers, URL(kNode.service, FillPath("core/node/_id/%s", {id})),
               nullptr, result);
}

Error Client::FindTagsById(const Context&, const Header& headers, const std::string& id,
                           util::json::Value* result) {
  // Tags are read through the node service, with "tag" before the id: "n1" gives
  // "core/node/tag/n1".
  return plain(Method::kGet, headers, URL(kNode.service, FillPath("core/node/tag/%s", {id})),
               nullptr, result);
}

Error Client::UpdateSettingById(const Context&, const Header& headers,
                                const util::json::Value& data, util::json::Value* result) {
  // The PATCH goes to the collection path "core/setting" without an id, unlike the common update
  // form. If a particular setting is meant, data is the only place that can say so.
  return plain(Method::kPatch, headers, URL(kSetting.service, kSetting.path), &data, result);
}

Error Client::ReplaceSettingById(const Context&, const Header& headers,
                                 const util::json::Value& data, util::json::Value* result) {
  // Like UpdateSettingById, this addresses the collection path and leaves data as the only input
  // besides the headers; the method is PUT.
  return plain(Method::kPut, headers, URL(kSetting.service, kSetting.path), &data, result);
}

Error Client::FindGatewayByType(const Context&, const Header& headers, const std::string& typeName,
                                util::json::Value* result) {
  // The segment "type" keeps this lookup apart from FindGatewayById: typeName "x" gives
  // "gateway/gateway/type/x", while an id "x" gives "gateway/gateway/x".
  return plain(Method::kGet, headers,
               URL(kGateway.service, FillPath("gateway/gateway/type/%s", {typeName})), nullptr,
               result);
}

Error Client::FindWarnQuery(const Context&, const Header& headers, bool archive,
                            const QueryOption& q, util::json::Value* result) {
  // The archive flag goes out as a URL parameter of its own beside the query option, not as a
  // condition in its filter. It is sent for false too, as "archive=false".
  return query(Method::kGet, headers, kWarn.service, std::string(kWarn.path), q,
               {{"archive", std::string(ArchiveText(archive))}}, nullptr, result);
}

Error Client::FindWarnById(const Context&, const Header& headers, const std::string& id,
                           bool archive, util::json::Value* result) {
  // No query option is involved here, so the archive parameter is handed to URL directly and plain
  // receives the finished address.
  return plain(Method::kGet, headers,
               URL(kWarn.service, FillPath("warning/warning/%s", {id}),
                   {{"archive", std::string(ArchiveText(archive))}}),
               nullptr, result);
}

Error Client::SaveWarn(const Context&, const Header& headers, const util::json::Value& data,
                       bool archive, util::json::Value* result) {
  // The flag stays in the URL and data is sent as it is, so the saved record doesn't need an
  // archive field for this call.
  return plain(Method::kPost, headers,
               URL(kWarn.service, kWarn.path, {{"archive", std::string(ArchiveText(archive))}}),
               &data, result);
}

Error Client::DelWarnById(const Context&, const Header& headers, const std::string& id,
                          bool archive, util::json::Value* result) {
  // The record is named by id and archive together, so a caller has to pass the same flag it would
  // use to find the warning.
  return plain(Method::kDelete, headers,
               URL(kWarn.service, FillPath("warning/warning/%s", {id}),
                   {{"archive", std::string(ArchiveText(archive))}}),
               nullptr, result);
}

Error Client::UpdateWarnById(const Context&, const Header& headers, const std::string& id,
                             bool archive, const util::json::Value& data,
                             util::json::Value* result) {
  // The flag comes before data in the parameter list here, but after it in SaveWarn.
  return plain(Method::kPatch, headers,
               URL(kWarn.service, FillPath("warning/warning/%s", {id}),
                   {{"archive", std::string(ArchiveText(archive))}}),
               &data, result);
}

Error Client::ReplaceWarnById(const Context&, const Header& headers, const std::string& id,
                              bool archive, const util::json::Value& data,
                              util::json::Value* result) {
  // URL and parameters are those of UpdateWarnById; only PUT in place of PATCH sets this request
  // apart.
  return plain(Method::kPut, headers,
               URL(kWarn.service, FillPath("warning/warning/%s", {id}),
                   {{"archive", std::string(ArchiveText(archive))}}),
               &data, result);
}

StatusResult Client::FindFlowTaskById(const Context&, const Header& headers, const std::string& id,
                                      util::json::Value* result) {
  // Calls send directly rather than plain, because plain returns just an Error and the caller here
  // also needs the status code. The composition mode and the timeout, configured in whole seconds,
  // therefore have to be passed explicitly.
  RespResult r = send(Method::kGet, headers, Compose::kProject,
                      URL(kFlowTask.service, FillPath("flow/flowTask/%s", {id})), nullptr, result,
                      std::chrono::seconds(cfg_.Timeout));
  // On an error there is no response to take a status from, so 400 is reported and r.Value is left
  // untouched. A caller that sees 400 has to look at the error to tell this case from a 400 sent
  // by the service.
  if (r.Err) return {400, r.Err};
  // Once a response has arrived its own status is returned, whatever StatusError makes of it: a
  // 404 reply yields 404 together with the error built from that reply.
  return {r.Value->StatusCode, StatusError(*r.Value)};
}

}  // namespace ostrel::api
