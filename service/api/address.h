// Address and header helpers of the platform API client: which service serves a path, how ids
// become path segments, how query parameters and header names are written. Pure functions; safe
// from any thread.
#pragma once

#include <initializer_list>
#include <map>
#include <string>
#include <string_view>

namespace ostrel::api {

// The platform services the client addresses; each has a default endpoint used when no Host is
// configured.
enum class Service {
  kCore,
  kDriver,
  kExt,
  kEvent,
  kWarning,
  kGateway,
  kFlow,
  kProject,
  kDataSource
};

// "host:9000" of the service, for deployments where each service has its own host name.
std::string_view DefaultEndpoint(Service service);

// Query parameters; a map, so they are written sorted by name.
using Params = std::map<std::string, std::string>;

// One value as a single path segment: everything but unreserved characters and the sub-delimiters
// a path may hold is percent-encoded, "/" included, and "." and ".." become %2E and %2E%2E, so an
// id can never step into another resource.
std::string EscapeSegment(std::string_view value);

// pattern with each "%s" replaced by the next value as one escaped segment. The pattern itself is
// trusted text (the operation's own path).
std::string FillPath(std::string_view pattern, std::initializer_list<std::string_view> values);

// Form encoding of one value: unreserved characters stay, space becomes "+", every other byte
// %XX with upper-case hex digits.
std::string QueryEscape(std::string_view value);
// "a=1&b=2", sorted by name.
std::string EncodeParams(const Params& params);

// scheme://host/path?query with exactly one "/" between host and path.
std::string JoinURL(std::string_view scheme, std::string_view host, std::string_view path,
                    const Params& params);

// application/json, text/json, application/x+json, application/json-seq, with or without
// parameters, in any case.
bool IsJSONContentType(std::string_view content_type);

// The text without leading and trailing white space (ASCII and Unicode spaces).
std::string TrimSpace(std::string_view text);

// "x-request-project" -> "X-Request-Project"; a name with characters outside the HTTP token set
// is returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);
// A non-empty HTTP token: the only text a header name may be.
bool IsHeaderName(std::string_view name);

}  // namespace ostrel::api
