/*
 * Answers token lookups from an in-memory map and falls back to a Redis hash keyed by project,
 * decoding the JSON found there and storing it for later calls. Failures leave the map as it was,
 * so the next lookup tries Redis again.
 */
#include "service/api/token_cache.h"

#include <chrono>
#include <string_view>
#include <utility>

#include "service/init/redisdb/redisdb.h"
#include "service/util/json/json.h"

namespace ostrel::api {
namespace {

constexpr std::string_view kTokenHash = "authToken";
constexpr int64_t kExpiryMarginSeconds = 5;

}  // namespace

TokenCache::TokenCache(std::shared_ptr<init::redisdb::Client> redis, const util::clock::Clock& clk)
    : redis_(std::move(redis)), clock_(&clk) {}

Result<std::shared_ptr<const AuthToken>> TokenCache::Find(const std::string& project) {
  util::sync::MutexLock lock(mu_);
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(clock_->Now().time_since_epoch()).count();
  // With now at 1000, a token expiring at 1005 is still served from the map, while one expiring at
  // 1004 is read again.
  if (auto it = tokens_.find(project);
      it != tokens_.end() && now + kExpiryMarginSeconds <= it->second->ExpiresAt) {
    return it->second;
  }
  if (!redis_) return Error::Message("token查询错误: redis client is not set");
  const init::redisdb::StringCmd cmd =
      redis_->HGet(Context::Background(), std::string(kTokenHash), project);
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

}  // namespace ostrel::api
