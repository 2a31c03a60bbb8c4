/*
 * Obtains bearer tokens from the authorization server with libcurl and decides how long the one in
 * memory may be used. Token() is the way in: under the lock it answers from the held token, from
 * the last error during a back-off, or through Fetch(), which makes one HTTP POST and changes no
 * guarded state. Token() alone turns the outcome into renewal, expiry and retry times.
 * Invalidate() empties the held token, which takes the next Token() past both of its reuse checks.
 */
#include "service/init/zeebe/oauth.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>

#include "service/init/zeebe/rpc.h"
#include "service/util/text/url.h"

namespace ostrel::init::zeebe {

namespace {

// Renew when this share of the lifetime has passed, and at most kMaxMargin before expiry.
constexpr double kRenewShare = 0.8;
constexpr std::chrono::seconds kMaxMargin{60};
// How much of a refusal's body goes into the error.
constexpr size_t kMaxAnswer = 300;

struct CurlDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};

// curl may call this several times for one answer, so it appends. Returning any other number than
// the bytes received would make curl abort the transfer.
size_t OnBody(char* data, size_t size, size_t count, void* sink) {
  static_cast<std::string*>(sink)->append(data, size * count);
  return size * count;
}

// Percent-encodes a form value; without it a secret such as "a&b" would end its field early, while
// "a%26b" arrives whole. The buffer belongs to curl and has to go back through curl_free.
std::string Escape(CURL* h, const std::string& value) {
  char* escaped = curl_easy_escape(h, value.data(), static_cast<int>(value.size()));
  if (escaped == nullptr) return {};
  std::string out(escaped);
  curl_free(escaped);
  return out;
}

// The answer of a refusal, on one line and short.
std::string OneLine(std::string text) {
  std::replace_if(
      text.begin(), text.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
  if (text.size() > kMaxAnswer) text = text.substr(0, kMaxAnswer) + "...";
  return text;
}

}  // namespace

// clock is kept by reference and must outlive the source.
TokenSource::TokenSource(OAuthOptions options, const util::clock::Clock& clock)
    : options_(std::move(options)), clock_(clock), rng_(std::random_device{}()) {}

Result<std::string> TokenSource::Token() {
  util::sync::MutexLock lock(mu_);
  const util::clock::TimePoint now = clock_.Now();
  if (!token_.empty() && now < renew_at_) return token_;
  // Between renew_at_ and expires_at_ the token is due for renewal but still works, so it is the
  // fallback for a failed fetch or a running back-off.
  const bool usable = !token_.empty() && now < expires_at_;
  if (now < retry_at_) {
    if (usable) return token_;
    return last_error_;
  }
  auto answer = Fetch();
  if (!answer.ok()) {
    // backoff_ is both the last delay and the input for the next one, so repeated failures
    // lengthen it; from zero the first delay starts at the back-off's Min.
    backoff_ = NextBackoff(options_.RefusalBackoff, backoff_, rng_);
    retry_at_ = now + backoff_;
    last_error_ = answer.error();
    if (usable) return token_;
    return last_error_;
  }
  backoff_ = std::chrono::milliseconds(0);
  retry_at_ = {};
  token_ = std::move(answer->token);
  if (answer->lifetime.count() > 0) {
    // The margin is a fifth of the lifetime, capped at 60 s: a 100 s token is renewed about 80 s
    // in, a 3600 s token after 3540 s.
    const auto margin = std::min<std::chrono::nanoseconds>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(answer->lifetime * (1 - kRenewShare)),
        kMaxMargin);
    // Counted from before the request went out, so the time the fetch took shortens the assumed
    // life and never extends it.
    expires_at_ = now + answer->lifetime;
    renew_at_ = expires_at_ - std::chrono::duration_cast<util::clock::TimePoint::duration>(margin);
  } else {
    // No lifetime given: keep the token until the gateway refuses it.
    expires_at_ = renew_at_ = util::clock::TimePoint::max();
  }
  return token_;
}

void TokenSource::Invalidate(const std::string& token) {
  util::sync::MutexLock lock(mu_);
  // The comparison matters when several calls carried the same refused token: a late refusal must
  // not drop the newer token fetched since.
  if (token == token_) token_.clear();
}

Result<TokenSource::Answer> TokenSource::Fetch() const {
  static std::once_flag init;
  // curl's global set-up is to run once per process, and the static flag is shared by all token
  // sources.
  std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  const std::string& url = options_.Url;
  // What error texts show of the URL: a password written in it is masked, also where curl's own
  // message repeats the URL.
  const std::string shown = util::text::MaskURL(url);
  auto fail = [&](std::string_view reason) {
    return errors::Errorf("oauth: token request to {}: {}", shown, util::text::MaskURLsIn(reason));
  };
  std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
  if (!handle) return fail("cannot create an HTTP handle");
  CURL* h = handle.get();

  std::string form = "grant_type=client_credentials&client_id=" + Escape(h, options_.ClientId) +
                     "&client_secret=" + Escape(h, options_.ClientSecret) +
                     "&audience=" + Escape(h, options_.Audience);
  if (!options_.Scope.empty()) form += "&scope=" + Escape(h, options_.Scope);

  char errbuf[CURL_ERROR_SIZE] = {};
  std::string body;
  curl_blob roots{};
  CURLcode rc = CURLE_OK;
  // The first failing option sticks in rc and the later ones are skipped, so one check after the
  // list is enough. curl_easy_setopt is variadic and converts nothing, hence the exact types: 1L,
  // long, curl_off_t.
  auto set = [&](CURLoption option, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(h, option, value);
  };
  set(CURLOPT_ERRORBUFFER, errbuf);
  set(CURLOPT_URL, url.c_str());
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_POST, 1L);
  set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(form.size()));
  set(CURLOPT_POSTFIELDS, form.data());
  set(CURLOPT_WRITEFUNCTION, &OnBody);
  set(CURLOPT_WRITEDATA, &body);
  set(CURLOPT_TIMEOUT_MS, static_cast<long>(options_.RequestTimeout.count()));
  if (!options_.RootCertificates.empty()) {
    // NOCOPY makes curl read the certificates in place; options_ is const and outlives the handle.
    roots.data = const_cast<char*>(options_.RootCertificates.data());
    roots.len = options_.RootCertificates.size();
    roots.flags = CURL_BLOB_NOCOPY;
    set(CURLOPT_CAINFO_BLOB, &roots);
  }
  if (rc != CURLE_OK) return fail(curl_easy_strerror(rc));
  rc = curl_easy_perform(h);
  // The form holds the secret: wipe it before anything else can see it.
  std::fill(form.begin(), form.end(), '\0');
  if (rc != CURLE_OK) return fail(errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc));
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // Redirects are not followed, curl's default, so a 3xx answer also counts as a refusal.
  if (status < 200 || status > 299) {
    return errors::Errorf(
        "oauth: the authorization server {} refused the token request of client \"{}\": {} {}",
        shown, options_.ClientId, status, OneLine(body));
  }
  // A successful answer holds the token: its text never goes into an error.
  const auto doc = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  // Text that is not JSON parses to a discarded value, which is no object and ends here too.
  // contains() must come before [], which on a const object requires the key to exist.
  if (!doc.is_object() || !doc.contains("access_token") || !doc["access_token"].is_string() ||
      doc["access_token"].get<std::string>().empty()) {
    return errors::Errorf("oauth: the authorization server {} answered {} without an access token",
                          shown, status);
  }
  Answer answer;
  answer.token = doc["access_token"].get<std::string>();
  if (doc.contains("expires_in")) {
    // Both 3600 and "3600" are accepted. Text without a leading number gives 0, which Token()
    // treats as no lifetime given.
    const auto& e = doc["expires_in"];
    if (e.is_number()) answer.lifetime = std::chrono::seconds(e.get<int64_t>());
    if (e.is_string())
      answer.lifetime = std::chrono::seconds(std::atoll(e.get<std::string>().c_str()));
  }
  return answer;
}

}  // namespace ostrel::init::zeebe
