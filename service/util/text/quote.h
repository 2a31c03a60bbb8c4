// Go's strconv.Quote (the %q verb of fmt), used where this service prints texts the way Go does.
#pragma once

#include <string>
#include <string_view>

namespace ostrel::util::text {

// Go's unicode.IsPrint: graphic characters and the ASCII space.
bool IsPrint(char32_t r);

// s double-quoted with Go's strconv.Quote escapes: \a \b \f \n \r \t \v \" \\, \xHH for other
// control bytes and invalid UTF-8, \uHHHH / \UHHHHHHHH for code points that are not printable;
// printable non-ASCII text is kept as UTF-8.
std::string Quote(std::string_view s);

}  // namespace ostrel::util::text
