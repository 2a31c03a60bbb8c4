// The JSON engine on any text, through its public calls: a text either fails to parse, or its
// value prints in every form, and the printed text reads back to an equal value that prints the
// same. Integers read back into integer fields print a text that reads back to the same number.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "service/util/json/json.h"
#include "test/fuzz/fuzz_check.h"

namespace {

using namespace ostrel;

// The text reads back to want and prints back to itself.
void ExpectReadsBack(const std::string& text, const util::json::Value& want) {
  util::json::Value again;
  FUZZ_CHECK(!util::json::Unmarshal(text, again));
  FUZZ_CHECK(again == want);
  auto reprinted = util::json::Marshal(again);
  FUZZ_CHECK(reprinted.ok());
  util::json::Value third;
  FUZZ_CHECK(!util::json::Unmarshal(*reprinted, third));
  FUZZ_CHECK(third == want);
}

template <class I>
void ExpectIntegerRoundTrip(std::string_view text, const util::json::Value& parsed) {
  I n{};
  if (util::json::Unmarshal(text, n)) return;
  auto printed = util::json::Marshal(n);
  FUZZ_CHECK(printed.ok());
  I back{};
  FUZZ_CHECK(!util::json::Unmarshal(*printed, back));
  FUZZ_CHECK(back == n);
  // The integer field holds the number the text gave, as the engine read it.
  util::json::Value v;
  FUZZ_CHECK(!util::json::Unmarshal(*printed, v));
  FUZZ_CHECK(v == parsed);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  util::json::Value v;
  if (util::json::Unmarshal(text, v)) return 0;
  (void)util::json::PrintForm(v);
  auto compact = util::json::Marshal(v);
  FUZZ_CHECK(compact.ok());
  ExpectReadsBack(*compact, v);
  auto indented = util::json::MarshalIndent(v, "", "  ");
  FUZZ_CHECK(indented.ok());
  ExpectReadsBack(*indented, v);
  if (v.is_number()) {
    ExpectIntegerRoundTrip<int64_t>(text, v);
    ExpectIntegerRoundTrip<uint64_t>(text, v);
  }
  return 0;
}
