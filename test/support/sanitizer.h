// Whether this test binary runs under AddressSanitizer, for the few checks whose figures the
// sanitizer changes: it pads every block and keeps freed memory in a quarantine, so the resident
// size no longer shows what the code holds, and code runs several times slower.
#pragma once

namespace ostrel::testing {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif

}  // namespace ostrel::testing
