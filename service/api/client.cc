/*
 * Turns a method, address, headers and optional JSON value into one HTTP exchange with the
 * platform and sorts the outcome into error, status and decoded result. Most calls pass through
 * send, which settles the project, fetches its token and completes the headers before exchange
 * builds the body, sends it and decodes the answer. The plain verbs add a status check on top,
 * while the Resp verbs hand the response back unjudged. FindProjectQuery skips send and calls
 * exchange itself, because it needs another token and no added headers.
 */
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
constexpr std::string_view kBaseToken = "baseToken";

// The header entry whose name equals name in any case, or end().
Header::iterator FindHeader(Header& headers, std::string_view name) {
  // The map orders names by exact bytes, so its own find would miss "X-Request-Project" when asked
  // for "x-request-project"; hence the linear scan.
  for (auto it = headers.begin(); it != headers.end(); ++it) {
    if (util::text::EqualFold(it->first, name)) return it;
  }
  return headers.end();
}

// Sets name to value, replacing entries of the same name in any case.
void SetHeader(Header& headers, const std::string& name, const std::string& value) {
  // Assigning through the map alone would leave a differently spelled twin, such as
  // "authorization" beside "Authorization", and both would be sent. erase already returns the next
  // entry, so only kept entries are stepped over. name and value must not refer into headers,
  // since the loop may destroy what they point to.
  for (auto it = headers.begin(); it != headers.end();) {
    it = util::text::EqualFold(it->first, name) ? headers.erase(it) : std::next(it);
  }
  headers[name] = value;
}

// The project of a request; a request without one is for the project "default".
std::string TakeProject(Header& headers) {
  auto it = FindHeader(headers, kProjectHeader);
  // Only a missing header gets the default; one that is present with an empty value is returned as
  // an empty project name.
  if (it == headers.end()) {
    // The default is also written into the headers, so that the service is told the same project
    // whose token is used.
    headers[std::string(kProjectHeader)] = std::string(kDefaultProject);
    return std::string(kDefaultProject);
  }
  return it->second;
}

std::string Authorization(const AuthToken& token) {
  return token.TokenType + " " + token.AccessToken;
}

}  // namespace

Client::Client(Config cfg, std::shared_ptr<init::redisdb::Client> cli,
               const util::clock::Clock& clk)
    : tokens_(std::move(cli), clk), cfg_(std::move(cfg)) {
  // The defaults are applied to the member, as the parameter cfg has already been moved from.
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
  return tokens_.Find(project);
}

std::string Client::URL(Service service, std::string_view path, const Params& params) const {
  // A configured Host takes the place of the default endpoint for every service alike.
  const std::string_view host = cfg_.Host.empty() ? DefaultEndpoint(service) : cfg_.Host;
  return JoinURL(cfg_.Schema, host, path, params);
}

// The order matters: the project name selects the token, and the token then replaces any
// Authorization the caller supplied. When the token lookup fails, nothing is sent and the result
// holds no response.
RespResult Client::send(Method method, const Header& in, Compose compose, const std::string& url,
                        const util::json::Value* data, const Target& result,
                        std::chrono::milliseconds timeout) {
  Header headers = in;
  const std::string project = TakeProject(headers);
  auto token = FindToken(project);
  if (!token.ok()) return {std::nullopt, token.error()};
  SetHeader(headers, "Authorization", Authorization(**token));
  for (const auto& [name, value] : headers_) {
    // With a caller's "content-type: text/plain", kProjectOverride removes that entry and sends
    // "Content-Type: application/json", whereas kProject finds it despite the case and keeps it.
    if (compose == Compose::kProjectOverride) {
      SetHeader(headers, name, value);
    } else if (FindHeader(headers, name) == headers.end()) {
      headers[name] = value;
    }
  }
  return exchange(method, headers, url, data, result, timeout);
}

// Expects finished headers and adds nothing but Accept. An empty error guarantees that a response
// is present, which callers rely on when they dereference Value; with an error, the response may
// or may not be there.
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
  // A caller that names no Accept gets the JSON type it sends echoed as the type it wants back. An
  // Accept of its own, in any case, is left alone.
  if (!has_accept && IsJSONContentType(content_type)) {
    request.headers.emplace_back("Accept", content_type);
  }

  // A null pointer and a JSON null both mean no body.
  if (data != nullptr && !data->is_null()) {
    // Strings are passed on unquoted, which postQuery depends on to send text that is already
    // JSON. Objects and lists need a JSON Content-Type: {"a":1} under "text/plain" ends in the
    // error below, as do numbers and booleans, before anything is sent.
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
  // Transport failures are counted too, under status 0; requests rejected earlier, for their token
  // or body, are not.
  metrics::PlatformRequest(response.ok() ? response->StatusCode : 0);
  if (!response.ok()) return {std::nullopt, response.error()};
  const int status = response->StatusCode;
  // A JSON answer must hold JSON: an empty body fails to decode like any other malformed one.
  if (status >= 200 && status <= 299 && status != 204 && !result.empty() &&
      IsJSONContentType(response->HeaderValue("Content-Type"))) {
    // The response accompanies the decoding error, so a Resp caller can still see the status and
    // the raw body.
    if (Error err = result.Decode(response->Body)) return {std::move(*response), err};
  }
  return {std::move(*response), {}};
}

// This range is narrower than the one exchange decodes: a JSON answer with status 206 fills the
// target, yet a plain verb still reports its body as an error.
Error Client::StatusError(const Response& response) {
  if (response.StatusCode >= 200 && response.StatusCode <= 204) return {};
  return errors::New(TrimSpace(response.Body));
}

Error Client::plain(Method method, const Header& headers, const std::string& url,
                    const util::json::Value* data, const Target& result) {
  RespResult r = send(method, headers, Compose::kProject, url, data, result,
                      std::chrono::seconds(cfg_.Timeout));
  // Must come before the dereference, since a token or transport failure leaves Value empty. It
  // also means that a 200 with malformed JSON fails here with the decoding error.
  if (r.Err) return r.Err;
  return StatusError(*r.Value);
}

Error Client::postQuery(const Header& headers, const std::string& path, const QueryOption& q,
                        util::json::Value* result) {
  auto text = util::json::Marshal(q);  // sent as text: keeps the record's field order
  if (!text.ok()) return text.error();
  // Held as a JSON string value, not parsed back into an object, so that exchange copies the text
  // unchanged into the body.
  const util::json::Value body = std::move(*text);
  return plain(Method::kPost, headers, URL(Service::kCore, path), &body, result);
}

// params is taken by value, so the query text joins the caller's other parameters in a private
// copy; an entry already named "query" is overwritten.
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

// Like the other Resp verbs, goes to send without StatusError: a 404 comes back with an empty Err,
// and the caller has to look at StatusCode itself.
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

// ---- Operations with their own request handling -------------------------------------------------

Result<std::string> Client::DriverConfig(const Context&, const Header& headers,
                                         const std::string& driverId,
                                         const std::string& serviceId) {
  // The null target keeps the body undecoded even when the answer is JSON, so the caller receives
  // the bytes as they arrived.
  RespResult r =
      send(Method::kGet, headers, Compose::kProjectOverride,
           URL(Service::kDriver, FillPath("driver/driver/%s/%s/config", {driverId, serviceId})),
           nullptr, nullptr, std::chrono::seconds(cfg_.Timeout));
  if (r.Err) return r.Err;
  // Stricter than the plain verbs: a 204 is an error here as well.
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
  // The address is built before the token lookup, so a query that cannot be marshalled gives 400
  // even when no platform token exists.
  const std::string url = URL(Service::kProject, "spm/project", {{"query", std::move(*text)}});
  auto token = FindToken(std::string(kBaseToken));
  if (!token.ok()) {
    // Without a platform token there is nothing to query: an empty answer, not a failure.
    if (init::redisdb::IsNil(token.error())) return {200, {}};
    return {400, token.error()};
  }
  Header headers = in;
  SetHeader(headers, "Authorization", Authorization(**token));
  // The caller's timeout applies here instead of cfg_.Timeout.
  RespResult r = exchange(Method::kGet, headers, url, nullptr, result, timeout);
  // 500 covers transport failures and also a 200 whose JSON does not decode, so it need not be the
  // service's own status.
  if (r.Err) return {500, r.Err};
  const int status = r.Value->StatusCode;
  // Only 200 counts as success; a 201 or 204 is returned with its status and an error made from
  // the body.
  if (status == 200) return {200, {}};
  return {status, errors::New(TrimSpace(r.Value->Body))};
}

Result<Response> Client::DataSourceProxy(const Context&, const Header& headers,
                                         const std::string& opName, const util::json::Value& data) {
  // No target is given, so the caller gets the answer's body undecoded.
  RespResult r = send(Method::kPost, headers, Compose::kProject,
                      URL(Service::kDataSource, FillPath("/ds/p/%s", {opName})), &data, nullptr,
                      std::chrono::milliseconds(0));
  if (r.Err) return r.Err;
  // A redirect status such as 302 that reaches this point is handed back as a normal response;
  // from 400 on, only the trimmed body survives, as the error text, and the status is dropped.
  if (r.Value->StatusCode < 400) return std::move(*r.Value);
  return errors::New(TrimSpace(r.Value->Body));
}

}  // namespace ostrel::api
