// Provided<T>: what a start-up provider hands over on success, the value it made and the clean-up
// that releases it; providers return Result<Provided<T>>, so a failed one hands over nothing to
// clean up (it has released what it made itself). Provided<void> is a clean-up alone.
// A plain value; not thread-safe by itself.
#pragma once

#include <functional>

namespace ostrel::errors {

template <class T, class Clean = std::function<void()>>
struct Provided {
  T value;
  Clean clean;
};

template <class Clean>
struct Provided<void, Clean> {
  Clean clean;
};

}  // namespace ostrel::errors

namespace ostrel {
using errors::Provided;
}  // namespace ostrel
