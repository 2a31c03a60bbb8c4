// One HTTP exchange over libcurl: a fresh handle and connection per request, no connection
// reuse, no redirect following, an optional limit on the whole exchange. Safe to call from any
// thread at once (each call owns its handle).
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "service/errors/result.h"

namespace ostrel::api {

enum class Method { kGet, kPost, kPut, kPatch, kDelete };

std::string_view MethodName(Method method);  // "GET", ...

// An answer as received. Header names are in canonical form ("Content-Type").
struct Response {
  int StatusCode = 0;
  std::map<std::string, std::vector<std::string>> Header;
  std::string Body;

  // The first value of the header name (any case), or "".
  std::string HeaderValue(std::string_view name) const;
};

struct Request {
  Method method = Method::kGet;
  std::string url;
  // Sent exactly as given (names canonicalised); nothing else is added to them except what HTTP
  // itself needs (Host, Content-Length).
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
  std::chrono::milliseconds timeout{0};  // whole exchange; zero or less: no limit
};

// Sends the request and reads the whole answer. Errors: a header that would break the request
// line structure (CR, LF or NUL in it), and every transport failure (address, connection, time
// limit), as "<Method> \"<url>\": <reason>", the url's password masked (util::text::MaskURL).
Result<Response> Send(const Request& request);

}  // namespace ostrel::api
