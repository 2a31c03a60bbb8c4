// The platform API client: the one object through which the service talks to the platform's REST
// services (core records, drivers, extended data, events, warnings, gateways, flows, projects,
// data sources).
//
// Every request carries the project's bearer token, read from the Redis hash "authToken" and
// cached until 5 seconds before it expires, the project header "x-request-project" and the fixed
// headers "Content-Type: application/json" and "Request-Type: service". Each request uses a new
// connection and is limited to Config::Timeout seconds. Ids and names inserted into paths are
// escaped as single path segments.
//
// The token cache is a unit of its own (token_cache.h). The operations are defined in three
// files: client.cc composes requests and holds the request verbs and the operations with their
// own request handling; record_operations.cc the platform's records; data_operations.cc data,
// commands and extended data.
//
// Thread-safety: a Client is shared by all jobs. Token lookups are serialised by one mutex held
// for the whole lookup (Redis read included); HTTP exchanges run outside it. Operations take the
// caller's headers by const reference and work on their own copy.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "service/api/address.h"
#include "service/api/config.h"
#include "service/api/query_option.h"
#include "service/api/token_cache.h"
#include "service/api/transport.h"
#include "service/errors/result.h"
#include "service/util/clock/clock.h"
#include "service/util/context/context.h"
#include "service/util/json/json.h"

namespace ostrel::init::redisdb {
class Client;
}  // namespace ostrel::init::redisdb

namespace ostrel::api {

using Header = std::map<std::string, std::string>;

// Where a 2xx JSON answer is decoded: nowhere (nullptr), a dynamic value, or any value the JSON
// engine can decode (records, lists, maps). The target is changed only when decoding succeeds.
class Target {
 public:
  Target() = default;
  Target(std::nullptr_t) {}  // NOLINT: implicit by design
  template <class T>
  Target(T* out) {  // NOLINT: implicit by design
    if (out == nullptr) return;
    decode_ = [out](std::string_view body) -> Error {
      T decoded = *out;
      if (Error err = util::json::Unmarshal(body, decoded)) return err;
      *out = std::move(decoded);
      return {};
    };
  }

  bool empty() const { return !decode_; }
  Error Decode(std::string_view body) const { return decode_ ? decode_(body) : Error(); }

 private:
  std::function<Error(std::string_view)> decode_;
};

// A status code together with an error (the operations that report both).
using StatusResult = WithError<int>;

// What the Resp verbs hand back: the response when one was obtained, and an error (a token or
// transport failure without response, or a decoding failure with it).
using RespResult = WithError<std::optional<Response>>;

class Client {
 public:
  // Applies the defaults: an empty Schema becomes "http", a zero Timeout 60 seconds. Host stays as
  // it is (empty: each service's default endpoint). clk must outlive the client.
  Client(Config cfg, std::shared_ptr<init::redisdb::Client> cli,
         const util::clock::Clock& clk = util::clock::SystemClock());
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const Config& config() const { return cfg_; }

  // The project's token: cached while it has at least 5 seconds to live, else read from Redis.
  // Errors: "redis: nil" unchanged when Redis has no token for the project, "token查询错误: ..."
  // for other Redis failures, "token解析错误: ..." for a value that is not an AuthToken.
  Result<std::shared_ptr<const AuthToken>> FindToken(const std::string& project);

  // The address of path (already escaped, see FillPath) on the service, with params.
  std::string URL(Service service, std::string_view path, const Params& params = {}) const;

  // ---- Request verbs --------------------------------------------------------------------------
  // Plain verbs: an error unless the status is 200 to 204; its text is the trimmed answer body.
  // Resp verbs: the response whatever its status. data: null sends no body; a string or binary
  // value is sent as it is; an object or list as JSON when Content-Type is JSON; anything else
  // fails with "unsupported 'Body' type/value".
  Error Get(const Context& ctx, const Header& headers, const std::string& url,
            const Target& result);
  RespResult GetResp(const Context& ctx, const Header& headers, const std::string& url,
                     const Target& result);
  Error Post(const Context& ctx, const Header& headers, const std::string& url,
             const util::json::Value& data, const Target& result);
  RespResult PostResp(const Context& ctx, const Header& headers, const std::string& url,
                      const util::json::Value& data, const Target& result);
  Error Put(const Context& ctx, const Header& headers, const std::string& url,
            const util::json::Value& data, const Target& result);
  RespResult PutResp(const Context& ctx, const Header& headers, const std::string& url,
                     const util::json::Value& data, const Target& result);
  Error Patch(const Context& ctx, const Header& headers, const std::string& url,
              const util::json::Value& data, const Target& result);
  RespResult PatchResp(const Context& ctx, const Header& headers, const std::string& url,
                       const util::json::Value& data, const Target& result);
  Error Delete(const Context& ctx, const Header& headers, const std::string& url,
               const Target& result);
  RespResult DeleteResp(const Context& ctx, const Header& headers, const std::string& url,
                        const Target& result);

  // ---- Record operations ----------------------------------------------------------------------
  // The common forms, on each kind's collection path: Find<Kind>Query (GET, the query object's
  // JSON in the parameter "query"), Find<Kind>ById (GET path/id), Save<Kind> (POST path),
  // Del<Kind>ById (DELETE path/id), Update<Kind>ById (PATCH path/id), Replace<Kind>ById (PUT
  // path/id). Their table is in record_operations.cc; the members that deviate are further below.
  // event/event
  Error FindEventQuery(const Context& ctx, const Header& headers, const QueryOption& query,
                       util::json::Value* result);
  Error FindEventById(const Context& ctx, const Header& headers, const std::string& id,
                      util::json::Value* result);
  Error SaveEvent(const Context& ctx, const Header& headers, const util::json::Value& data,
                  util::json::Value* result);
  Error DelEventById(const Context& ctx, const Header& headers, const std::string& id,
                     util::json::Value* result);
  Error UpdateEventById(const Context& ctx, const Header& headers, const std::string& id,
                        const util::json::Value& data, util::json::Value* result);
  Error ReplaceEventById(const Context& ctx, const Header& headers, const std::string& id,
                         const util::json::Value& data, util::json::Value* result);
  // event/eventHandler
  Error FindHandlerQuery(const Context& ctx, const Header& headers, const QueryOption& query,
                         util::json::Value* result);
  Error FindHandlerById(const Context& ctx, const Header& headers, const std::string& id,
                        util::json::Value* result);
  Error SaveHandler(const Context& ctx, const Header& headers, const util::json::Value& data,
                    util::json::Value* result);
  Error DelHandlerById(const Context& ctx, const Header& headers, const std::string& id,
                       util::json::Value* result);
  Error UpdateHandlerById(const Context& ctx, const Header& headers, const std::string& id,
                          const util::json::Value& data, util::json::Value* result);
  Error ReplaceHandlerById(const Context& ctx, const Header& headers, const std::string& id,
                           const util::json::Value& data, util::json::Value* result);
  // core/model
  Error FindModelQuery(const Context& ctx, const Header& headers, const QueryOption& query,
                       util::json::Value* result);
  Error FindModelById(const Context& ctx, const Header& headers, const std::string& id,
                      util::json::Value* result);
  Error SaveModel(const Context& ctx, const Header& headers, const util::json::Value& data,
                  util::json::Value* result);
  Error DelModelById(const Context& ctx, const Header& headers, const std::string& id,
                     util::json::Value* result);
  Error UpdateModelById(const Context& ctx, const Header& headers, const std::string& id,
                        const util::json::Value& data, util::json::Value* result);
  Error ReplaceModelById(const Context& ctx, const Header& headers, const std::string& id,
                         const util::json::Value& data, util::json::Value* result);
  // core/node
  Error FindNodeQuery(const Context& ctx, const Header& headers, const QueryOption& query,
                      util::json::Value* result);
  Error SaveNode(const Context& ctx, const Header& headers, const util::json::Value& data,
                 util::json::Value* result);
  Error DelNodeById(const Context& ctx, const Header& headers, const std::string& id,
                    util::json::Value* result);
  Error UpdateNodeById(const Context& ctx, const Header& headers, const std::string& id,
                       const util::json::Value& data, util::json::Value* result);
  Error ReplaceNodeById(const Context& ctx, const Header& headers, const std::string& id,
                        const util::json::Value& data, util::json::Value* result);
  // core/setting
  Error FindSettingQuery(const Context& ctx, const Header& headers, const QueryOption& query,
                         util::json::Value* result);
  Error FindSettingById(const Context& ctx, const Header& headers, const std::string& id,
                        util::json::Value* result);
  Error SaveSetting(const Context& ctx, const Header& headers, const util::json::Value& data,
                    util::json::Value* result);
  Error DelSettingById(const Context& ctx, const Header& headers, const std::string& id,
                       util::json::Value* result);
  // ext/table
  Error FindTableQuery(const Context& ctx, const Header& headers, const QueryOption& query,
                       util::json::Value* result);
  Error FindTableById(const Context& ctx, const Header& headers, const std::string& id,
                      util::json::Value* result);
  Error SaveTable(const Context& ctx, const Header& headers, const util::json::Value& data,
                  util::json::Value* result);
  Error DelTableById(const Context& ctx, const Header& headers, const std::string& id,
                     util::json::Value* result);
  Error UpdateTableById(const Context& ctx, const Header& headers, const std::string& id,
                        const util::json::Value& data, util::json::Value* result);
  Error ReplaceTableById(const Context& ctx, const Header& headers, const std::string& id,
                         const util::json::Value& data, util::json::Value* result);
  // core/user
  Error FindUserQuery(const Context& ctx, const Header& headers, const QueryOption& query,
                      util::json::Value* result);
  Error FindUserById(const Context& ctx, const Header& headers, const std::string& id,
                     util::json::Value* result);
  Error SaveUser(const Context& ctx, const Header& headers, const util::json::Value& data,
                 util::json::Value* result);
  Error DelUserById(const Context& ctx, const Header& headers, const std::string& id,
                    util::json::Value* result);
  Error UpdateUserById(const Context& ctx, const Header& headers, const std::string& id,
                       const util::json::Value& data, util::json::Value* result);
  Error ReplaceUserById(const Context& ctx, const Header& headers, const std::string& id,
                        const util::json::Value& data, util::json::Value* result);
  // gateway/gateway
  Error FindGatewayQuery(const Context& ctx, const Header& headers, const QueryOption& query,
                         util::json::Value* result);
  Error FindGatewayById(const Context& ctx, const Header& headers, const std::string& id,
                        util::json::Value* result);
  Error SaveGateway(const Context& ctx, const Header& headers, const util::json::Value& data,
                    util::json::Value* result);
  Error DelGatewayById(const Context& ctx, const Header& headers, const std::string& id,
                       util::json::Value* result);
  Error UpdateGatewayById(const Context& ctx, const Header& headers, const std::string& id,
                          const util::json::Value& data, util::json::Value* result);
  Error ReplaceGatewayById(const Context& ctx, const Header& headers, const std::string& id,
                           const util::json::Value& data, util::json::Value* result);
  // core/log
  Error FindLogQuery(const Context& ctx, const Header& headers, const QueryOption& query,
                     util::json::Value* result);
  Error FindLogById(const Context& ctx, const Header& headers, const std::string& id,
                    util::json::Value* result);
  Error SaveLog(const Context& ctx, const Header& headers, const util::json::Value& data,
                util::json::Value* result);
  Error DelLogById(const Context& ctx, const Header& headers, const std::string& id,
                   util::json::Value* result);
  Error UpdateLogById(const Context& ctx, const Header& headers, const std::string& id,
                      const util::json::Value& data, util::json::Value* result);
  Error ReplaceLogById(const Context& ctx, const Header& headers, const std::string& id,
                       const util::json::Value& data, util::json::Value* result);
  // flow/flow
  Error FindFlowQuery(const Context& ctx, const Header& headers, const QueryOption& query,
                      util::json::Value* result);
  Error FindFlowById(const Context& ctx, const Header& headers, const std::string& id,
                     util::json::Value* result);
  Error SaveFlow(const Context& ctx, const Header& headers, const util::json::Value& data,
                 util::json::Value* result);
  Error DelFlowById(const Context& ctx, const Header& headers, const std::string& id,
                    util::json::Value* result);
  Error UpdateFlowById(const Context& ctx, const Header& headers, const std::string& id,
                       const util::json::Value& data, util::json::Value* result);
  Error ReplaceFlowById(const Context& ctx, const Header& headers, const std::string& id,
                        const util::json::Value& data, util::json::Value* result);
  // core/systemVariable
  Error FindSystemVariableQuery(const Context& ctx, const Header& headers, const QueryOption& query,
                                util::json::Value* result);
  Error FindSystemVariableById(const Context& ctx, const Header& headers, const std::string& id,
                               util::json::Value* result);
  Error SaveSystemVariable(const Context& ctx, const Header& headers, const util::json::Value& data,
                           util::json::Value* result);
  Error DelSystemVariableById(const Context& ctx, const Header& headers, const std::string& id,
                              util::json::Value* result);
  Error UpdateSystemVariableById(const Context& ctx, const Header& headers, const std::string& id,
                                 const util::json::Value& data, util::json::Value* result);
  Error ReplaceSystemVariableById(const Context& ctx, const Header& headers, const std::string& id,
                                  const util::json::Value& data, util::json::Value* result);
  // core/department
  Error FindDepartmentById(const Context& ctx, const Header& headers, const std::string& id,
                           util::json::Value* result);
  // flow/flowTask
  Error FindFlowTaskQuery(const Context& ctx, const Header& headers, const QueryOption& query,
                          util::json::Value* result);
  Error SaveFlowTask(const Context& ctx, const Header& headers, const util::json::Value& data,
                     util::json::Value* result);
  Error DelFlowTaskById(const Context& ctx, const Header& headers, const std::string& id,
                        util::json::Value* result);
  Error UpdateFlowTaskById(const Context& ctx, const Header& headers, const std::string& id,
                           const util::json::Value& data, util::json::Value* result);
  Error ReplaceFlowTaskById(const Context& ctx, const Header& headers, const std::string& id,
                            const util::json::Value& data, util::json::Value* result);

  // core/node/_id/<id>, not the collection path.
  Error FindNodeById(const Context& ctx, const Header& headers, const std::string& id,
                     util::json::Value* result);
  Error FindTagsById(const Context& ctx, const Header& headers, const std::string& id,
                     util::json::Value* result);
  // Settings are one record per project: update and replace address the collection itself.
  Error UpdateSettingById(const Context& ctx, const Header& headers, const util::json::Value& data,
                          util::json::Value* result);
  Error ReplaceSettingById(const Context& ctx, const Header& headers, const util::json::Value& data,
                           util::json::Value* result);
  Error FindGatewayByType(const Context& ctx, const Header& headers, const std::string& typeName,
                          util::json::Value* result);

  // Warnings: the parameter "archive" ("true"/"false") is always sent.
  Error FindWarnQuery(const Context& ctx, const Header& headers, bool archive,
                      const QueryOption& query, util::json::Value* result);
  Error FindWarnById(const Context& ctx, const Header& headers, const std::string& id, bool archive,
                     util::json::Value* result);
  Error SaveWarn(const Context& ctx, const Header& headers, const util::json::Value& data,
                 bool archive, util::json::Value* result);
  Error DelWarnById(const Context& ctx, const Header& headers, const std::string& id, bool archive,
                    util::json::Value* result);
  Error UpdateWarnById(const Context& ctx, const Header& headers, const std::string& id,
                       bool archive, const util::json::Value& data, util::json::Value* result);
  Error ReplaceWarnById(const Context& ctx, const Header& headers, const std::string& id,
                        bool archive, const util::json::Value& data, util::json::Value* result);

  // Local failures (token, transport, decoding) give 400; answers outside 200 to 204 their own
  // status and the trimmed body as error.
  StatusResult FindFlowTaskById(const Context& ctx, const Header& headers, const std::string& id,
                                util::json::Value* result);

  // ---- Data and commands ----------------------------------------------------------------------
  Error GetLatest(const Context& ctx, const Header& headers, const QueryOption& query,
                  util::json::Value* result);
  Error PostLatest(const Context& ctx, const Header& headers, const QueryOption& query,
                   util::json::Value* result);
  Error GetQuery(const Context& ctx, const Header& headers, const QueryOption& query,
                 util::json::Value* result);
  Error PostQuery(const Context& ctx, const Header& headers, const QueryOption& query,
                  util::json::Value* result);
  Error ChangeCommand(const Context& ctx, const Header& headers, const std::string& id,
                      const util::json::Value& data, util::json::Value* result);
  Error BatchCommand(const Context& ctx, const Header& headers, const util::json::Value& data,
                     util::json::Value* result);

  // ---- Extended data (rows of table tableName) --------------------------------------------------
  Error FindExtQuery(const Context& ctx, const Header& headers, const std::string& tableName,
                     const QueryOption& query, util::json::Value* result);
  Error FindExtById(const Context& ctx, const Header& headers, const std::string& tableName,
                    const std::string& id, util::json::Value* result);
  Error SaveExt(const Context& ctx, const Header& headers, const std::string& tableName,
                const util::json::Value& data, util::json::Value* result);
  Error SaveManyExt(const Context& ctx, const Header& headers, const std::string& tableName,
                    const util::json::Value& data, util::json::Value* result);
  Error UpdateExtById(const Context& ctx, const Header& headers, const std::string& tableName,
                      const std::string& id, const util::json::Value& data,
                      util::json::Value* result);
  Error UpdateManyExt(const Context& ctx, const Header& headers, const std::string& tableName,
                      const QueryOption& query, const util::json::Value& data,
                      util::json::Value* result);
  Error ReplaceExtById(const Context& ctx, const Header& headers, const std::string& tableName,
                       const std::string& id, const util::json::Value& data,
                       util::json::Value* result);
  Error DelExtById(const Context& ctx, const Header& headers, const std::string& tableName,
                   const std::string& id, util::json::Value* result);
  Error DelManyExt(const Context& ctx, const Header& headers, const std::string& tableName,
                   const QueryOption& query, util::json::Value* result);
  Error DelExtAll(const Context& ctx, const Header& headers, const std::string& tableName,
                  util::json::Value* result);

  // ---- Operations with their own request handling -----------------------------------------------
  // The configuration of a driver instance as raw bytes; the fixed headers replace the caller's
  // own. Any status but 200 fails with "请求状态:<status>,响应:<trimmed body>".
  Result<std::string> DriverConfig(const Context& ctx, const Header& headers,
                                   const std::string& driverId, const std::string& serviceId);
  // Projects, with the platform-wide token "baseToken" and only the caller's headers besides
  // Authorization. No platform token in Redis: 200 and nothing sent. timeout zero: no limit.
  StatusResult FindProjectQuery(const Context& ctx, const Header& headers,
                                std::chrono::milliseconds timeout, const QueryOption& query,
                                util::json::Value* result);
  // Forwards opName to the data-source service, without time limit; any status below 400 is
  // success.
  Result<Response> DataSourceProxy(const Context& ctx, const Header& headers,
                                   const std::string& opName, const util::json::Value& data);

 private:
  // Which headers a request gets besides the caller's.
  enum class Compose {
    kProject,          // project header, token, fixed headers where absent
    kProjectOverride,  // the same, but the fixed headers replace the caller's
  };

  // Project, token and headers of a request; then the exchange.
  RespResult send(Method method, const Header& headers, Compose compose, const std::string& url,
                  const util::json::Value* data, const Target& result,
                  std::chrono::milliseconds timeout);
  // The exchange itself: Accept, body, transport, decoding of a 2xx JSON answer.
  RespResult exchange(Method method, const Header& headers, const std::string& url,
                      const util::json::Value* data, const Target& result,
                      std::chrono::milliseconds timeout);
  // The status of a plain verb's answer: no error for 200 to 204, else the trimmed body as error.
  static Error StatusError(const Response& response);
  // A plain verb: the exchange, then StatusError.
  Error plain(Method method, const Header& headers, const std::string& url,
              const util::json::Value* data, const Target& result);
  // A query form: the query object's JSON in the parameter "query".
  Error query(Method method, const Header& headers, Service service, const std::string& path,
              const QueryOption& query, Params params, const util::json::Value* data,
              util::json::Value* result);
  // A core POST whose body is the query object's JSON text.
  Error postQuery(const Header& headers, const std::string& path, const QueryOption& q,
                  util::json::Value* result);

  TokenCache tokens_;
  Header headers_;  // the fixed headers
  Config cfg_;
};

// The start-up provider: the client over the API section and the Redis facade. It cannot fail
// and holds nothing that needs cleaning up. cfg is copied; the caller's record keeps its values.
std::shared_ptr<Client> InitAPIClient(const Config& cfg,
                                      std::shared_ptr<init::redisdb::Client> cli);

}  // namespace ostrel::api
