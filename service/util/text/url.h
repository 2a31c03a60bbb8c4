// URL pieces shared by the broker address parser and the log masks: the authority of a URL, and
// passwords written in URLs (scheme://user:password@host) hidden for log lines and error texts.
// Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace ostrel::util::text {

// What a hidden password becomes: the form Go's url.URL.Redacted writes.
inline constexpr std::string_view kURLPasswordMask = "xxxxx";

// The authority (user:password@host:port) of url: from after the first "://" (from the start
// without one) to the first "/", "?" or "#" after that. A view into url.
std::string_view URLAuthority(std::string_view url);

// url with the password in its authority replaced by kURLPasswordMask: the last "@" of the
// authority ends the user information and the first ":" before it starts the password.
std::string MaskURL(std::string_view url);

// text with the password of every URL written in it masked as by MaskURL, each URL starting at a
// "://"; inside a text a URL also ends at white space and quotes.
std::string MaskURLsIn(std::string_view text);

}  // namespace ostrel::util::text
