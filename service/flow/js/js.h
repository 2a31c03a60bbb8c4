// The published texts of the two JavaScript libraries offered to script templates, embedded at
// build time from the pinned npm packages (see package.json). Constants; safe to read from any
// thread.
#pragma once

#include <string_view>

namespace ostrel::flow::js {

extern const std::string_view Moment;  // moment.js 2.29.1 (moment/moment.js)
extern const std::string_view Lodash;  // lodash 4.17.15 (lodash/lodash.min.js)

}  // namespace ostrel::flow::js
