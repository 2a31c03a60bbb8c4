// The text form of a payload that leaves no doubt about its bytes: in double quotes, with \" and
// \\ for the quote and the backslash, \n, \r and \t, and \xNN for every other control byte and
// every byte that is not part of well-formed UTF-8. Anything else is written as it is.
//
// Thread-safety: a pure function.
#pragma once

#include <string>
#include <string_view>

namespace ostrel::app::render {

std::string QuotedBytes(std::string_view bytes);

}  // namespace ostrel::app::render
