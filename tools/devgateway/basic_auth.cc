/*
 * Builds the complete header value from the configured user and password once, then compares the
 * authorization metadata of each call with it and counts the refusals.
 */
#include "tools/devgateway/basic_auth.h"

#include "service/util/text/base64.h"

namespace ostrel::devgateway {

BasicAuthCheck::BasicAuthCheck(const BasicAuthOptions& options)
    : expected_(options.Username.empty()
                    ? ""
                    : "Basic " + util::text::Base64(options.Username + ":" + options.Password)) {}

grpc::Status BasicAuthCheck::Authorize(const grpc::ServerContext* context) {
  if (expected_.empty()) return grpc::Status::OK;
  const auto& metadata = context->client_metadata();
  const auto it = metadata.find("authorization");
  // Metadata values come as pointer and length, so the view is built from both. The whole value is
  // compared, the spelling of "Basic" included.
  if (it != metadata.end() && std::string_view(it->second.data(), it->second.size()) == expected_) {
    return grpc::Status::OK;
  }
  ++refused_;
  return grpc::Status(grpc::StatusCode::UNAUTHENTICATED,
                      "Expected valid Basic credentials in the authorization header");
}

}  // namespace ostrel::devgateway
