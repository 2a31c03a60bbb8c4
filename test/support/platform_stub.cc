/*
 * Serves scripted HTTP answers on loopback and records the requests that reach its handler. Start
 * routes five methods to that one handler and runs the httplib server on a thread of its own;
 * Handle copies the request, looks up its answer under mu_, and either writes it or waits for
 * Release. Stop releases first, because a handler still waiting would keep the server thread from
 * being joined.
 */
#include "test/support/platform_stub.h"

#include <httplib.h>

#include <chrono>

#include "service/util/text/strings.h"
#include "test/support/process.h"

namespace ostrel::testing {
namespace {

// Entries httplib adds to the request headers on its own; they were not sent.
bool IsPseudoHeader(const std::string& name) {
  return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
         name == "LOCAL_PORT";
}

}  // namespace

std::string RecordedRequest::Header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (util::text::EqualFold(n, name)) return v;
  }
  return "";
}

bool RecordedRequest::HasHeader(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (util::text::EqualFold(n, name)) return true;
  }
  return false;
}

PlatformStub::PlatformStub() : server_(std::make_unique<httplib::Server>()) {}

PlatformStub::~PlatformStub() { Stop(); }

bool PlatformStub::Start() {
  auto handler = [this](const httplib::Request& req, httplib::Response& res) {
    Handle(&req, &res);
  };
  server_->Get(".*", handler);
  server_->Post(".*", handler);
  server_->Put(".*", handler);
  server_->Patch(".*", handler);
  server_->Delete(".*", handler);
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) return false;
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  return WaitUntil([this] { return server_->is_running(); }, std::chrono::seconds(5));
}

void PlatformStub::Stop() {
  Release();
  if (thread_.joinable()) {
    server_->stop();
    thread_.join();
  }
}

void PlatformStub::Answer(const std::string& method, const std::string& path, StubAnswer answer) {
  std::lock_guard lock(mu_);
  // A second call for the same method and path replaces the earlier answer.
  answers_[{method, path}] = std::move(answer);
}

void PlatformStub::Release() {
  {
    std::lock_guard lock(mu_);
    // The flag is never cleared, so after the first Release or Stop a held answer no longer waits
    // and gives 504 at once.
    released_ = true;
  }
  released_cv_.notify_all();
}

std::vector<RecordedRequest> PlatformStub::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

size_t PlatformStub::RequestCount() const {
  std::lock_guard lock(mu_);
  return requests_.size();
}

void PlatformStub::ClearRequests() {
  std::lock_guard lock(mu_);
  requests_.clear();
}

void PlatformStub::Handle(const void* request, void* response) {
  const auto& req = *static_cast<const httplib::Request*>(request);
  auto& res = *static_cast<httplib::Response*>(response);

  RecordedRequest rec;
  rec.method = req.method;
  const size_t q = req.target.find('?');
  // Without a "?" q is npos and substr keeps the whole target. "/a/b?x=1" gives path "/a/b" and
  // query "x=1".
  rec.path = req.target.substr(0, q);
  rec.query = q == std::string::npos ? "" : req.target.substr(q + 1);
  for (const auto& [name, value] : req.headers) {
    if (!IsPseudoHeader(name)) rec.headers.emplace_back(name, value);
  }
  rec.body = req.body;

  StubAnswer answer;
  {
    std::unique_lock lock(mu_);
    // Recorded before any hold, so a test can see that a request arrived while its answer is still
    // held back.
    requests_.push_back(rec);
    if (auto it = answers_.find({rec.method, rec.path}); it != answers_.end()) answer = it->second;
    if (answer.hold) {
      // The wait gives up mu_ while it sleeps, so other requests, the test's reads and Release
      // itself can go on.
      released_cv_.wait(lock, [this] { return released_; });
      res.status = 504;
      return;
    }
  }
  res.status = answer.status;
  for (const auto& [name, value] : answer.headers) res.set_header(name, value);
  // set_content would add a Content-Type header, so an answer without a type fills the body
  // directly.
  if (answer.content_type.empty()) {
    res.body = answer.body;
  } else {
    res.set_content(answer.body, answer.content_type);
  }
}

}  // namespace ostrel::testing
