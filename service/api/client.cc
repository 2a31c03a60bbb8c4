#include "service/api/client.h"

#include <fmt/format.h>

#include <utility>

#include "service/init/redisdb/redisdb.h"
#include "service/metrics/metrics.h"
#include "service/util/text/strings.h"

namespace ostrel::api {
namespace {

constexpr std::string_view kProjectHeader = "x-request-project";
constexpr std::string_view kDefaultProject = "default";
constexpr std::string_view kTokenHash = "authToken";
constexpr std::string_view kBaseToken = "baseToken";
constexpr int64_t kExpiryMarginSeconds = 5;

// A record kind: its service and collection path.
struct Kind {
  Service service;
  std::string_view path;
};

constexpr Kind kEvent{Service::kEvent, "event/event"};
constexpr Kind kHandler{Service::kEvent, "event/eventHandler"};
constexpr Kind kModel{Service::kCore, "core/model"};
constexpr Kind kNode{Service::kCore, "core/node"};
constexpr Kind kSetting{Service::kCore, "core/setting"};
constexpr Kind kTable{Service::kExt, "ext/table"};
constexpr Kind kUser{Service::kCore, "core/user"};
constexpr Kind kWarn{Service::kWarning, "warning/warning"};
constexpr Kind kGateway{Service::kGateway, "gateway/gateway"};
constexpr Kind kLog{Service::kCore, "core/log"};
constexpr Kind kFlow{Service::kFlow, "flow/flow"};
constexpr Kind kSystemVariable{Service::kCore, "core/systemVariable"};
constexpr Kind kDepartment{Service::kCore, "core/department"};
constexpr Kind kFlowTask{Service::kFlow, "flow/flowTask"};

// The path of one record of kind: the collection path "/" the escaped id.
std::string ItemPath(const Kind& kind, const std::string& id) {
  return std::string(kind.path) + "/" + EscapeSegment(id);
}

// The header entry whose name equals name in any case, or end().
Header::iterator FindHeader(Header& headers, std::string_view name) {
  for (auto it = headers.begin(); it != headers.end(); ++it) {
    if (util::text::EqualFold(it->first, name)) return it;
  }
  return headers.end();
}

// Sets name to value, replacing entries of the same name in any case.
void SetHeader(Header& headers, const std::string& name, const std::string& value) {
  for (auto it = headers.begin(); it != headers.end();) {
    it = util::text::EqualFold(it->first, name) ? headers.erase(it) : std::next(it);
  }
  headers[name] = value;
}

// The project of a request; a request without one is for the project "default".
std::string TakeProject(Header& headers) {
  auto it = FindHeader(headers, kProjectHeader);
  if (it == headers.end()) {
    headers[std::string(kProjectHeader)] = std::string(kDefaultProject);
    return std::string(kDefaultProject);
  }
  return it->second;
}

std::string Authorization(const AuthToken& token) {
  return token.TokenType + " " + token.AccessToken;
}

bool Success(int status) { return status >= 200 && status <= 204; }

std::string_view ArchiveText(bool archive) { return archive ? "true" : "false"; }

}  // namespace

Client::Client(Config cfg, std::shared_ptr<init::redisdb::Client> cli,
               const util::clock::Clock& clk)
    : cli_(std::move(cli)), cfg_(std::move(cfg)), clock_(&clk) {
  if (cfg_.Schema.empty()) cfg_.Schema = "http";
  if (cfg_.Timeout == 0) cfg_.Timeout = 60;
  headers_["Content-Type"] = "application/json";
  headers_["Request-Type"] = "service";
}

std::shared_ptr<Client> InitAPIClient(const Config& cfg,
                                      std::shared_ptr<init::redisdb::Client> cli) {
  return std::make_shared<Client>(cfg, std::move(cli));
}

Result<std::shared_ptr<const AuthToken>> Client::FindToken(const std::string& project) {
  util::sync::MutexLock lock(mu_);
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(clock_->Now().time_since_epoch()).count();
  if (auto it = tokens_.find(project);
      it != tokens_.end() && now + kExpiryMarginSeconds <= it->second->ExpiresAt) {
    return it->second;
  }
  if (!cli_) return Error::Message("token查询错误: redis client is not set");
  const init::redisdb::StringCmd cmd =
      cli_->HGet(Context::Background(), std::string(kTokenHash), project);
  if (const Error& err = cmd.Err()) {
    if (init::redisdb::IsNil(err)) return err;
    return errors::Errorf("token查询错误: {}", err.Text());
  }
  auto token = std::make_shared<AuthToken>();
  if (Error err = util::json::Unmarshal(cmd.Val(), *token)) {
    return errors::Errorf("token解析错误: {}", err.Text());
  }
  tokens_[project] = token;
  return std::shared_ptr<const AuthToken>(std::move(token));
}

std::string Client::URL(Service service, std::string_view path, const Params& params) const {
  const std::string_view host = cfg_.Host.empty() ? DefaultEndpoint(service) : cfg_.Host;
  return JoinURL(cfg_.Schema, host, path, params);
}

RespResult Client::send(Method method, const Header& in, Compose compose, const std::string& url,
                        const util::json::Value* data, const Target& result,
                        std::chrono::milliseconds timeout) {
  Header headers = in;
  const std::string project = TakeProject(headers);
  auto token = FindToken(project);
  if (!token.ok()) return {std::nullopt, token.error()};
  SetHeader(headers, "Authorization", Authorization(**token));
  for (const auto& [name, value] : headers_) {
    if (compose == Compose::kProjectOverride) {
      SetHeader(headers, name, value);
    } else if (FindHeader(headers, name) == headers.end()) {
      headers[name] = value;
    }
  }
  return exchange(method, headers, url, data, result, timeout);
}

RespResult Client::exchange(Method method, const Header& headers, const std::string& url,
                            const util::json::Value* data, const Target& result,
                            std::chrono::milliseconds timeout) {
  Request request;
  request.method = method;
  request.url = url;
  request.timeout = timeout;
  std::string content_type;
  bool has_accept = false;
  for (const auto& [name, value] : headers) {
    request.headers.emplace_back(name, value);
    if (util::text::EqualFold(name, "Content-Type")) content_type = value;
    if (util::text::EqualFold(name, "Accept")) has_accept = true;
  }
  if (!has_accept && IsJSONContentType(content_type)) {
    request.headers.emplace_back("Accept", content_type);
  }

  if (data != nullptr && !data->is_null()) {
    if (data->is_string()) {
      request.body = data->get<std::string>();
    } else if (data->is_binary()) {
      const auto& bytes = data->get_binary();
      request.body = std::string(bytes.begin(), bytes.end());
    } else if ((data->is_object() || data->is_array()) && IsJSONContentType(content_type)) {
      auto text = util::json::Marshal(*data);
      if (!text.ok()) return {std::nullopt, text.error()};
      request.body = std::move(*text);
    } else {
      return {std::nullopt, Error::Message("unsupported 'Body' type/value")};
    }
  }

  auto response = Send(request);
  metrics::PlatformRequest(response.ok() ? response->StatusCode : 0);
  if (!response.ok()) return {std::nullopt, response.error()};
  const int status = response->StatusCode;
  // A JSON answer must hold JSON: an empty body fails to decode like any other malformed one.
  if (status >= 200 && status <= 299 && status != 204 && !result.empty() &&
      IsJSONContentType(response->HeaderValue("Content-Type"))) {
    if (Error err = result.Decode(response->Body)) return {std::move(*response), err};
  }
  return {std::move(*response), {}};
}

Error Client::plain(Method method, const Header& headers, const std::string& url,
                    const util::json::Value* data, const Target& result) {
  RespResult r = send(method, headers, Compose::kProject, url, data, result,
                      std::chrono::seconds(cfg_.Timeout));
  if (r.Err) return r.Err;
  if (Success(r.Value->StatusCode)) return {};
  return errors::New(TrimSpace(r.Value->Body));
}

Error Client::postQuery(const Header& headers, const std::string& path, const QueryOption& q,
                        util::json::Value* result) {
  auto text = util::json::Marshal(q);  // sent as text: keeps the record's field order
  if (!text.ok()) return text.error();
  const util::json::Value body = std::move(*text);
  return plain(Method::kPost, headers, URL(Service::kCore, path), &body, result);
}

Error Client::query(Method method, const Header& headers, Service service, const std::string& path,
                    const QueryOption& query, Params params, const util::json::Value* data,
                    util::json::Value* result) {
  auto text = util::json::Marshal(query);
  if (!text.ok()) return text.error();
  params["query"] = std::move(*text);
  return plain(method, headers, URL(service, path, params), data, result);
}

// ---- Request verbs ------------------------------------------------------------------------------

Error Client::Get(const Context&, const Header& headers, const std::string& url,
                  const Target& result) {
  return plain(Method::kGet, headers, url, nullptr, result);
}
Error Client::Post(const Context&, const Header& headers, const std::string& url,
                   const util::json::Value& data, const Target& result) {
  return plain(Method::kPost, headers, url, &data, result);
}
Error Client::Put(const Context&, const Header& headers, const std::string& url,
                  const util::json::Value& data, const Target& result) {
  return plain(Method::kPut, headers, url, &data, result);
}
Error Client::Patch(const Context&, const Header& headers, const std::string& url,
                    const util::json::Value& data, const Target& result) {
  return plain(Method::kPatch, headers, url, &data, result);
}
Error Client::Delete(const Context&, const Header& headers, const std::string& url,
                     const Target& result) {
  return plain(Method::kDelete, headers, url, nullptr, result);
}

RespResult Client::GetResp(const Context&, const Header& headers, const std::string& url,
                           const Target& result) {
  return send(Method::kGet, headers, Compose::kProject, url, nullptr, result,
              std::chrono::seconds(cfg_.Timeout));
}
RespResult Client::PostResp(const Context&, const Header& headers, const std::string& url,
                            const util::json::Value& data, const Target& result) {
  return send(Method::kPost, headers, Compose::kProject, url, &data, result,
              std::chrono::seconds(cfg_.Timeout));
}
RespResult Client::PutResp(const Context&, const Header& headers, const std::string& url,
                           const util::json::Value& data, const Target& result) {
  return send(Method::kPut, headers, Compose::kProject, url, &data, result,
              std::chrono::seconds(cfg_.Timeout));
}
RespResult Client::PatchResp(const Context&, const Header& headers, const std::string& url,
                             const util::json::Value& data, const Target& result) {
  return send(Method::kPatch, headers, Compose::kProject, url, &data, result,
              std::chrono::seconds(cfg_.Timeout));
}
RespResult Client::DeleteResp(const Context&, const Header& headers, const std::string& url,
                              const Target& result) {
  return send(Method::kDelete, headers, Compose::kProject, url, nullptr, result,
              std::chrono::seconds(cfg_.Timeout));
}

// ---- Record operations --------------------------------------------------------------------------

// The common forms of a record operation (see client.h); each row below defines one operation.
#define OSTREL_API_FIND_QUERY(Op, kind)                                                           \
  Error Client::Op(const Context&, const Header& headers, const QueryOption& q,                   \
                   util::json::Value* result) {                                                   \
    return query(Method::kGet, headers, (kind).service, std::string((kind).path), q, {}, nullptr, \
                 result);                                                                         \
  }
#define OSTREL_API_FIND_BY_ID(Op, kind)                                                     \
  Error Client::Op(const Context&, const Header& headers, const std::string& id,            \
                   util::json::Value* result) {                                             \
    return plain(Method::kGet, headers, URL((kind).service, ItemPath((kind), id)), nullptr, \
                 result);                                                                   \
  }
#define OSTREL_API_SAVE(Op, kind)                                                          \
  Error Client::Op(const Context&, const Header& headers, const util::json::Value& data,   \
                   util::json::Value* result) {                                            \
    return plain(Method::kPost, headers, URL((kind).service, (kind).path), &data, result); \
  }
#define OSTREL_API_DEL_BY_ID(Op, kind)                                                         \
  Error Client::Op(const Context&, const Header& headers, const std::string& id,               \
                   util::json::Value* result) {                                                \
    return plain(Method::kDelete, headers, URL((kind).service, ItemPath((kind), id)), nullptr, \
                 result);                                                                      \
  }
#define OSTREL_API_UPDATE_BY_ID(Op, kind)                                                   \
  Error Client::Op(const Context&, const Header& headers, const std::string& id,            \
                   const util::json::Value& data, util::json::Value* result) {              \
    return plain(Method::kPatch, headers, URL((kind).service, ItemPath((kind), id)), &data, \
                 result);                                                                   \
  }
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
  return plain(Method::kGet, headers, URL(kNode.service, FillPath("core/node/_id/%s", {id})),
               nullptr, result);
}

Error Client::FindTagsById(const Context&, const Header& headers, const std::string& id,
                           util::json::Value* result) {
  return plain(Method::kGet, headers, URL(kNode.service, FillPath("core/node/tag/%s", {id})),
               nullptr, result);
}

Error Client::UpdateSettingById(const Context&, const Header& headers,
                                const util::json::Value& data, util::json::Value* result) {
  return plain(Method::kPatch, headers, URL(kSetting.service, kSetting.path), &data, result);
}

Error Client::ReplaceSettingById(const Context&, const Header& headers,
                                 const util::json::Value& data, util::json::Value* result) {
  return plain(Method::kPut, headers, URL(kSetting.service, kSetting.path), &data, result);
}

Error Client::FindGatewayByType(const Context&, const Header& headers, const std::string& typeName,
                                util::json::Value* result) {
  return plain(Method::kGet, headers,
               URL(kGateway.service, FillPath("gateway/gateway/type/%s", {typeName})), nullptr,
               result);
}

Error Client::FindWarnQuery(const Context&, const Header& headers, bool archive,
                            const QueryOption& q, util::json::Value* result) {
  return query(Method::kGet, headers, kWarn.service, std::string(kWarn.path), q,
               {{"archive", std::string(ArchiveText(archive))}}, nullptr, result);
}

Error Client::FindWarnById(const Context&, const Header& headers, const std::string& id,
                           bool archive, util::json::Value* result) {
  return plain(Method::kGet, headers,
               URL(kWarn.service, FillPath("warning/warning/%s", {id}),
                   {{"archive", std::string(ArchiveText(archive))}}),
               nullptr, result);
}

Error Client::SaveWarn(const Context&, const Header& headers, const util::json::Value& data,
                       bool archive, util::json::Value* result) {
  return plain(Method::kPost, headers,
               URL(kWarn.service, kWarn.path, {{"archive", std::string(ArchiveText(archive))}}),
               &data, result);
}

Error Client::DelWarnById(const Context&, const Header& headers, const std::string& id,
                          bool archive, util::json::Value* result) {
  return plain(Method::kDelete, headers,
               URL(kWarn.service, FillPath("warning/warning/%s", {id}),
                   {{"archive", std::string(ArchiveText(archive))}}),
               nullptr, result);
}

Error Client::UpdateWarnById(const Context&, const Header& headers, const std::string& id,
                             bool archive, const util::json::Value& data,
                             util::json::Value* result) {
  return plain(Method::kPatch, headers,
               URL(kWarn.service, FillPath("warning/warning/%s", {id}),
                   {{"archive", std::string(ArchiveText(archive))}}),
               &data, result);
}

Error Client::ReplaceWarnById(const Context&, const Header& headers, const std::string& id,
                              bool archive, const util::json::Value& data,
                              util::json::Value* result) {
  return plain(Method::kPut, headers,
               URL(kWarn.service, FillPath("warning/warning/%s", {id}),
                   {{"archive", std::string(ArchiveText(archive))}}),
               &data, result);
}

StatusResult Client::FindFlowTaskById(const Context&, const Header& headers, const std::string& id,
                                      util::json::Value* result) {
  RespResult r = send(Method::kGet, headers, Compose::kProject,
                      URL(kFlowTask.service, FillPath("flow/flowTask/%s", {id})), nullptr, result,
                      std::chrono::seconds(cfg_.Timeout));
  if (r.Err) return {400, r.Err};
  const int status = r.Value->StatusCode;
  if (Success(status)) return {status, {}};
  return {status, errors::New(TrimSpace(r.Value->Body))};
}

// ---- Data and commands --------------------------------------------------------------------------

Error Client::GetLatest(const Context&, const Header& headers, const QueryOption& q,
                        util::json::Value* result) {
  return query(Method::kGet, headers, Service::kCore, "core/data/latest", q, {}, nullptr, result);
}

Error Client::PostLatest(const Context&, const Header& headers, const QueryOption& q,
                         util::json::Value* result) {
  return postQuery(headers, "core/data/latest", q, result);
}

Error Client::GetQuery(const Context&, const Header& headers, const QueryOption& q,
                       util::json::Value* result) {
  return query(Method::kGet, headers, Service::kCore, "core/data/query", q, {}, nullptr, result);
}

Error Client::PostQuery(const Context&, const Header& headers, const QueryOption& q,
                        util::json::Value* result) {
  return postQuery(headers, "core/data/query", q, result);
}

Error Client::ChangeCommand(const Context&, const Header& headers, const std::string& id,
                            const util::json::Value& data, util::json::Value* result) {
  return plain(Method::kPost, headers,
               URL(Service::kDriver, FillPath("driver/driver/%s/command", {id})), &data, result);
}

Error Client::BatchCommand(const Context&, const Header& headers, const util::json::Value& data,
                           util::json::Value* result) {
  return plain(Method::kPost, headers, URL(Service::kDriver, "driver/driver/batchRun"), &data,
               result);
}

// ---- Extended data ------------------------------------------------------------------------------

Error Client::FindExtQuery(const Context&, const Header& headers, const std::string& tableName,
                           const QueryOption& q, util::json::Value* result) {
  return query(Method::kGet, headers, Service::kExt, FillPath("ext/ext/%s", {tableName}), q, {},
               nullptr, result);
}

Error Client::FindExtById(const Context&, const Header& headers, const std::string& tableName,
                          const std::string& id, util::json::Value* result) {
  return plain(Method::kGet, headers,
               URL(Service::kExt, FillPath("ext/ext/%s/%s", {tableName, id})), nullptr, result);
}

Error Client::SaveExt(const Context&, const Header& headers, const std::string& tableName,
                      const util::json::Value& data, util::json::Value* result) {
  return plain(Method::kPost, headers, URL(Service::kExt, FillPath("ext/ext/%s", {tableName})),
               &data, result);
}

Error Client::SaveManyExt(const Context&, const Header& headers, const std::string& tableName,
                          const util::json::Value& data, util::json::Value* result) {
  return plain(Method::kPost, headers, URL(Service::kExt, FillPath("ext/ext/%s/many", {tableName})),
               &data, result);
}

Error Client::UpdateExtById(const Context&, const Header& headers, const std::string& tableName,
                            const std::string& id, const util::json::Value& data,
                            util::json::Value* result) {
  return plain(Method::kPatch, headers,
               URL(Service::kExt, FillPath("ext/ext/%s/%s", {tableName, id})), &data, result);
}

Error Client::UpdateManyExt(const Context&, const Header& headers, const std::string& tableName,
                            const QueryOption& q, const util::json::Value& data,
                            util::json::Value* result) {
  return query(Method::kPatch, headers, Service::kExt, FillPath("ext/ext/many/%s", {tableName}), q,
               {}, &data, result);
}

Error Client::ReplaceExtById(const Context&, const Header& headers, const std::string& tableName,
                             const std::string& id, const util::json::Value& data,
                             util::json::Value* result) {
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
  return query(Method::kDelete, headers, Service::kExt, FillPath("ext/ext/many/%s", {tableName}), q,
               {}, nullptr, result);
}

Error Client::DelExtAll(const Context&, const Header& headers, const std::string& tableName,
                        util::json::Value* result) {
  return plain(Method::kDelete, headers, URL(Service::kExt, FillPath("ext/ext/%s", {tableName})),
               nullptr, result);
}

// ---- Operations with their own request handling -------------------------------------------------

Result<std::string> Client::DriverConfig(const Context&, const Header& headers,
                                         const std::string& driverId,
                                         const std::string& serviceId) {
  RespResult r =
      send(Method::kGet, headers, Compose::kProjectOverride,
           URL(Service::kDriver, FillPath("driver/driver/%s/%s/config", {driverId, serviceId})),
           nullptr, nullptr, std::chrono::seconds(cfg_.Timeout));
  if (r.Err) return r.Err;
  if (r.Value->StatusCode != 200) {
    return errors::Errorf("请求状态:{},响应:{}", r.Value->StatusCode, TrimSpace(r.Value->Body));
  }
  return std::move(r.Value->Body);
}

StatusResult Client::FindProjectQuery(const Context&, const Header& in,
                                      std::chrono::milliseconds timeout, const QueryOption& q,
                                      util::json::Value* result) {
  auto text = util::json::Marshal(q);
  if (!text.ok()) return {400, text.error()};
  const std::string url = URL(Service::kProject, "spm/project", {{"query", std::move(*text)}});
  auto token = FindToken(std::string(kBaseToken));
  if (!token.ok()) {
    // Without a platform token there is nothing to query: an empty answer, not a failure.
    if (init::redisdb::IsNil(token.error())) return {200, {}};
    return {400, token.error()};
  }
  Header headers = in;
  SetHeader(headers, "Authorization", Authorization(**token));
  RespResult r = exchange(Method::kGet, headers, url, nullptr, result, timeout);
  if (r.Err) return {500, r.Err};
  const int status = r.Value->StatusCode;
  if (status == 200) return {200, {}};
  return {status, errors::New(TrimSpace(r.Value->Body))};
}

Result<Response> Client::DataSourceProxy(const Context&, const Header& headers,
                                         const std::string& opName, const util::json::Value& data) {
  RespResult r = send(Method::kPost, headers, Compose::kProject,
                      URL(Service::kDataSource, FillPath("/ds/p/%s", {opName})), &data, nullptr,
                      std::chrono::milliseconds(0));
  if (r.Err) return r.Err;
  if (r.Value->StatusCode < 400) return std::move(*r.Value);
  return errors::New(TrimSpace(r.Value->Body));
}

}  // namespace ostrel::api
