/*
 * Carries out one blocking HTTP exchange with libcurl: Send checks and builds the header list,
 * sets the options on a new handle, runs the transfer and returns what the two callbacks
 * collected. An HTTP status such as 404 or 500 still counts as a Response; an Error means the
 * request could not be built or completed. Handles and connections are not reused between calls,
 * so the one-time curl initialization is the only state that calls share.
 */
#include "service/api/transport.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <memory>
#include <mutex>

#include "service/api/address.h"
#include "service/util/text/strings.h"
#include "service/util/text/url.h"

namespace ostrel::api {
namespace {

struct CurlDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// The exchange's state that the callbacks fill.
struct Sink {
  Response response;
};

// curl may deliver a body in several pieces, so each is appended. Returning a number other than
// size * count would make curl abort the transfer.
size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  sink->response.Body.append(data, size * count);
  return size * count;
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // A new status line: an interim answer (100 Continue) came before; keep the final one only.
    sink->response.Header.clear();
    return line.size();
  }
  const size_t colon = line.find(':');
  // The blank line that ends the headers has no colon and is skipped, but must still be reported
  // as consumed.
  if (colon == std::string_view::npos) return line.size();
  std::string name = CanonicalHeaderKey(TrimSpace(line.substr(0, colon)));
  // A header that occurs more than once, such as Set-Cookie, keeps its values in order of arrival.
  sink->response.Header[name].push_back(TrimSpace(line.substr(colon + 1)));
  return line.size();
}

bool HasControl(std::string_view s) {  // in a header value
  for (char c : s) {
    if (c == '\r' || c == '\n' || c == '\0') return true;
  }
  return false;
}

bool Has(const std::vector<std::pair<std::string, std::string>>& headers, std::string_view name) {
  for (const auto& [n, v] : headers) {
    if (util::text::EqualFold(n, name)) return true;
  }
  return false;
}

// "Get", "Post", ...: the operation word of transport errors.
std::string OpWord(Method method) {
  std::string word(MethodName(method));
  // The arithmetic holds for capitals A to Z only, which is what MethodName returns: "DELETE"
  // becomes "Delete".
  for (size_t i = 1; i < word.size(); ++i) word[i] = static_cast<char>(word[i] - 'A' + 'a');
  return word;
}

}  // namespace

std::string_view MethodName(Method method) {
  switch (method) {
    case Method::kGet:
      return "GET";
    case Method::kPost:
      return "POST";
    case Method::kPut:
      return "PUT";
    case Method::kPatch:
      return "PATCH";
    case Method::kDelete:
      return "DELETE";
  }
  return "GET";
}

std::string Response::HeaderValue(std::string_view name) const {
  for (const auto& [n, values] : Header) {
    if (util::text::EqualFold(n, name) && !values.empty()) return values.front();
  }
  return "";
}

Result<Response> Send(const Request& request) {
  static std::once_flag init;
  std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  const std::string op = OpWord(request.method);
  // The URL as errors show it: a password written in the host (API.Host) is masked.
  const std::string shown = util::text::MaskURL(request.url);
  auto fail = [&](std::string_view reason) {
    return Error::Message(fmt::format("{} \"{}\": {}", op, shown, reason));
  };

  // Header lines; CR, LF or NUL would let a value add lines of its own.
  std::unique_ptr<curl_slist, SlistDeleter> list;
  auto add = [&](const std::string& line) {
    // For a non-empty list curl returns the same head pointer. Ownership is therefore released
    // before the reset, which would otherwise free the list just extended. On failure the old list
    // stays owned.
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (next == nullptr) return false;
    (void)list.release();
    list.reset(next);
    return true;
  };
  for (const auto& [name, value] : request.headers) {
    if (!IsHeaderName(name)) {
      return fail(fmt::format("invalid header field name \"{}\"", name));
    }
    if (HasControl(value)) {
      return fail(fmt::format("invalid header field value for \"{}\"", CanonicalHeaderKey(name)));
    }
    // "Name;" is curl's form of a header with an empty value ("Name:" would remove it).
    const std::string line =
        value.empty() ? CanonicalHeaderKey(name) + ";" : CanonicalHeaderKey(name) + ": " + value;
    if (!add(line)) return fail("out of memory");
  }
  // Keep curl from adding headers the caller did not ask for.
  if (!Has(request.headers, "Accept") && !add("Accept:")) return fail("out of memory");
  // Without this line curl may add "Expect: 100-continue" to larger bodies and wait for an interim
  // answer.
  if (!Has(request.headers, "Expect") && !add("Expect:")) return fail("out of memory");
  if (request.body && !Has(request.headers, "Content-Type") && !add("Content-Type:")) {
    return fail("out of memory");
  }

  // Declared after the list so that it is destroyed first: curl keeps a pointer to the header
  // list, not a copy.
  std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
  if (!handle) return fail("cannot create an HTTP handle");
  CURL* h = handle.get();
  char errbuf[CURL_ERROR_SIZE] = {};
  Sink sink;

  CURLcode rc = CURLE_OK;
  auto set = [&](CURLoption option, auto value) {
    // The first failure sticks and later options are skipped, so one check after the last option
    // is enough.
    if (rc == CURLE_OK) rc = curl_easy_setopt(h, option, value);
  };
  set(CURLOPT_ERRORBUFFER, errbuf);
  set(CURLOPT_URL, request.url.c_str());
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_FORBID_REUSE, 1L);
  set(CURLOPT_FRESH_CONNECT, 1L);
  set(CURLOPT_HTTPHEADER, list.get());
  set(CURLOPT_WRITEFUNCTION, &OnBody);
  set(CURLOPT_WRITEDATA, &sink);
  set(CURLOPT_HEADERFUNCTION, &OnHeader);
  set(CURLOPT_HEADERDATA, &sink);
  // Zero or less leaves curl's default, which sets no limit on the whole transfer.
  if (request.timeout.count() > 0)
    set(CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));

  // Methods that carry a body send one, empty when there is none (Content-Length: 0).
  const std::string empty;
  // curl doesn't copy POSTFIELDS, so the body, or the empty string standing in for it, has to
  // outlive the transfer.
  const std::string& body = request.body ? *request.body : empty;
  switch (request.method) {
    case Method::kGet:
      set(CURLOPT_HTTPGET, 1L);
      break;
    case Method::kPost:
    case Method::kPut:
    case Method::kPatch:
      set(CURLOPT_POST, 1L);
      set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      set(CURLOPT_POSTFIELDS, body.data());
      // Changes just the method word; the request is still sent the way a POST is.
      if (request.method != Method::kPost)
        set(CURLOPT_CUSTOMREQUEST, MethodName(request.method).data());
      break;
    case Method::kDelete:
      set(CURLOPT_CUSTOMREQUEST, "DELETE");
      if (request.body) {
        set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        set(CURLOPT_POSTFIELDS, body.data());
      }
      break;
  }
  if (rc != CURLE_OK) return fail(curl_easy_strerror(rc));

  rc = curl_easy_perform(h);
  // The buffer holds curl's detailed message when there is one; otherwise the general text for the
  // code is used.
  if (rc != CURLE_OK) return fail(errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc));

  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  sink.response.StatusCode = static_cast<int>(status);
  // The move is explicit because a member of a local object is not moved implicitly on return.
  return std::move(sink.response);
}

}  // namespace ostrel::api
