// What one record lookup of an extra variable costs: FindNodeById with the project's token
// already cached, against the platform stand-in on loopback. The reference is a bare libcurl GET
// of the same path on a new connection (what any client pays per request when connections are not
// reused); the difference is the client's own work: token lookup, headers, URL, JSON decoding.
// The token lookups alone are measured too: cache hit against a Redis read.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <memory>

#include "service/api/client.h"
#include "service/config/config.h"
#include "service/init/redisdb/redisdb.h"
#include "test/support/platform_stub.h"
#include "test/support/redis_server.h"

namespace {

using namespace ostrel;

constexpr const char* kNode =
    R"({"_id":"n1","name":"pump 1","model":"m1","props":{"speed":12.5,"on":true},"tags":[1,2,3]})";

struct Peers {
  testing::RedisServer redis;
  testing::PlatformStub stub;
  std::shared_ptr<init::redisdb::Client> db;
  std::unique_ptr<api::Client> client;
};
Peers* peers = nullptr;

const api::Header kHeaders = {{"x-request-project", "P"}};

void BM_FindNodeById_TokenCached(benchmark::State& state) {
  util::json::Value result;
  for (auto _ : state) {
    if (Error err = peers->client->FindNodeById(Context::Background(), kHeaders, "n1", &result)) {
      state.SkipWithError(err.Text().c_str());
      break;
    }
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_FindNodeById_TokenCached)->Unit(benchmark::kMicrosecond);

size_t Discard(char*, size_t size, size_t count, void*) { return size * count; }

// Reference: a plain GET of the same path with a fresh handle and connection, no headers.
void BM_Reference_BareCurlGet(benchmark::State& state) {
  const std::string url = "http://" + peers->stub.host() + "/core/node/_id/n1";
  for (auto _ : state) {
    CURL* h = curl_easy_init();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Discard);
    const CURLcode rc = curl_easy_perform(h);
    curl_easy_cleanup(h);
    if (rc != CURLE_OK) {
      state.SkipWithError(curl_easy_strerror(rc));
      break;
    }
  }
}
BENCHMARK(BM_Reference_BareCurlGet)->Unit(benchmark::kMicrosecond);

void BM_FindToken_Cached(benchmark::State& state) {
  for (auto _ : state) {
    auto token = peers->client->FindToken("P");
    if (!token.ok()) {
      state.SkipWithError(token.error().Text().c_str());
      break;
    }
    benchmark::DoNotOptimize(token);
  }
}
BENCHMARK(BM_FindToken_Cached)->Unit(benchmark::kMicrosecond);

// A token that is always stale, so every lookup reads Redis.
void BM_FindToken_RedisRead(benchmark::State& state) {
  for (auto _ : state) {
    auto token = peers->client->FindToken("stale");
    if (!token.ok()) {
      state.SkipWithError(token.error().Text().c_str());
      break;
    }
    benchmark::DoNotOptimize(token);
  }
}
BENCHMARK(BM_FindToken_RedisRead)->Unit(benchmark::kMicrosecond);

bool StartPeers() {
  peers = new Peers;
  if (!peers->redis.Start() || !peers->stub.Start()) return false;
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  peers->redis.Command(
      {"HSET", "authToken", "P",
       fmt::format(R"({{"tokenType":"Bearer","accessToken":"t","expiresAt":{}}})", now + 86400)});
  peers->redis.Command(
      {"HSET", "authToken", "stale", R"({"tokenType":"Bearer","accessToken":"t","expiresAt":0})"});
  peers->stub.Answer("GET", "/core/node/_id/n1", {200, "application/json", kNode});
  config::Redis rc;
  rc.Addrs = std::vector<std::string>{peers->redis.addr()};
  auto db = init::redisdb::NewRedisDB(rc);
  if (!db.ok()) {
    std::fprintf(stderr, "redis: %s\n", db.error().Text().c_str());
    return false;
  }
  peers->db = *db;
  peers->client = std::make_unique<api::Client>(api::Config{"", peers->stub.host(), 0}, peers->db);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (!StartPeers()) {
    delete peers;
    return 1;
  }
  std::printf(
      "api_bench: FindNodeById (token cached) against the platform stand-in on loopback.\n"
      "Reference: BM_Reference_BareCurlGet, a bare libcurl GET of the same path on a new\n"
      "connection; the difference is the client's own cost. FindToken_Cached vs _RedisRead shows\n"
      "what the token cache saves per request.\n");
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  (void)peers->db->Close();  // the run is over: nothing reads the close
  delete peers;
  return 0;
}
