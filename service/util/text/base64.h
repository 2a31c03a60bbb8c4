// Base64 in the standard alphabet with padding (RFC 4648, section 4), as HTTP Basic
// authentication writes its credentials.
//
// Thread-safety: a free function without shared state.
#pragma once

#include <string>
#include <string_view>

namespace ostrel::util::text {

std::string Base64(std::string_view bytes);

}  // namespace ostrel::util::text
