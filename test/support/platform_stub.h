// PlatformStub: a stand-in for the platform's REST services on a loopback port, for tests of the
// API client. It records every request exactly as it arrived (method, raw path and query, headers,
// body) and answers from a script keyed by method and raw path; unscripted requests get the
// default StubAnswer (200, JSON "{}"). Owns its server thread: Stop() (or the destructor) stops
// and joins it. Answers and records are guarded by a mutex, so tests may read them while
// requests arrive.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
}  // namespace httplib

namespace ostrel::testing {

struct RecordedRequest {
  std::string method;
  std::string path;   // as sent, still percent-encoded
  std::string query;  // the raw text after "?", "" when there is none
  std::vector<std::pair<std::string, std::string>> headers;  // as received, in order
  std::string body;

  // The value of the first header of that name (any case), "" when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

struct StubAnswer {
  StubAnswer() = default;
  StubAnswer(int status, std::string content_type, std::string body,
             std::vector<std::pair<std::string, std::string>> headers = {}, bool hold = false)
      : status(status),
        content_type(std::move(content_type)),
        body(std::move(body)),
        headers(std::move(headers)),
        hold(hold) {}
  // An answer that never comes (until Release() or Stop()).
  static StubAnswer Held() { return {200, "application/json", "{}", {}, true}; }

  int status = 200;
  std::string content_type = "application/json";  // empty: no Content-Type header
  std::string body = "{}";
  std::vector<std::pair<std::string, std::string>> headers;  // extra answer headers
  // Keep the request waiting until Release() or Stop(): a service that does not answer in time.
  bool hold = false;
};

class PlatformStub {
 public:
  PlatformStub();
  ~PlatformStub();
  PlatformStub(const PlatformStub&) = delete;
  PlatformStub& operator=(const PlatformStub&) = delete;

  // Binds a free port on 127.0.0.1 and serves on a thread of its own. False when it cannot.
  bool Start();
  void Stop();

  int port() const { return port_; }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

  // The answer to method (upper case) on the raw path (as sent, without the query).
  void Answer(const std::string& method, const std::string& path, StubAnswer answer);
  // Lets held requests go (they are answered 504).
  void Release();

  std::vector<RecordedRequest> Requests() const;
  size_t RequestCount() const;
  void ClearRequests();

 private:
  void Handle(const void* request, void* response);

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;

  mutable std::mutex mu_;
  std::condition_variable released_cv_;
  bool released_ = false;
  std::map<std::pair<std::string, std::string>, StubAnswer> answers_;
  std::vector<RecordedRequest> requests_;
};

}  // namespace ostrel::testing
