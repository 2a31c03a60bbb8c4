// TokenCache: the bearer tokens of the platform's projects, read from the Redis hash "authToken"
// and kept until 5 seconds before they expire.
//
// Thread-safety: Find may be called from any thread. One mutex is held for a whole lookup, Redis
// read and decoding included, so that a project's token is read once per expiry however many
// requests ask for it at the same time. A token is replaced by a new object, never changed in
// place: one that a request already holds stays valid.
#pragma once

#include <absl/base/thread_annotations.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "service/errors/result.h"
#include "service/util/clock/clock.h"
#include "service/util/sync/mutex.h"

namespace ostrel::init::redisdb {
class Client;
}  // namespace ostrel::init::redisdb

namespace ostrel::api {

// The bearer token of one project, as stored in the Redis hash "authToken".
struct AuthToken {
  std::string TokenType;
  int64_t ExpiresAt = 0;  // Unix seconds
  std::string AccessToken;

  template <class Self, class V>
  static void Fields(Self& self, V&& v) {
    v("tokenType", self.TokenType);
    v("expiresAt", self.ExpiresAt);
    v("accessToken", self.AccessToken);
  }
};

class TokenCache {
 public:
  // clk must outlive the cache.
  TokenCache(std::shared_ptr<init::redisdb::Client> redis, const util::clock::Clock& clk);
  TokenCache(const TokenCache&) = delete;
  TokenCache& operator=(const TokenCache&) = delete;

  // The project's token: cached while it has at least 5 seconds to live, else read from Redis.
  // A token read from Redis is not checked for expiry: an expired one is handed out, and read
  // again at the next lookup. Errors: "redis: nil" unchanged when Redis has no token for the
  // project, "token查询错误: ..." for other Redis failures, "token解析错误: ..." for a value that
  // is not an AuthToken. Only a successful read changes the cache.
  Result<std::shared_ptr<const AuthToken>> Find(const std::string& project)
      ABSL_LOCKS_EXCLUDED(mu_);

 private:
  const std::shared_ptr<init::redisdb::Client> redis_;
  const util::clock::Clock* const clock_;
  util::sync::Mutex mu_;
  std::map<std::string, std::shared_ptr<const AuthToken>> tokens_ ABSL_GUARDED_BY(mu_);
};

}  // namespace ostrel::api
