// Any text into the lean JSON reader and the full parser: both accept it or
// both refuse it with the same error, and what they read is the same down to
// each value's kind.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/base/json.h"
#include "common/base/testing/json_same.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto full = base::ParseJson(text);
  auto fast = base::ParseJsonFast(text);
  if (full.has_value() != fast.has_value()) {
    std::fprintf(stderr, "the full parser %s, the lean reader %s\n", full ? "accepts" : "refuses",
                 fast ? "accepts" : "refuses");
    std::abort();
  }
  if (!full) {
    if (full.error().Text() != fast.error().Text()) {
      std::fprintf(stderr, "errors differ: %s / %s\n", full.error().Text().c_str(), fast.error().Text().c_str());
      std::abort();
    }
    return 0;
  }
  if (auto d = base::testing::JsonDifference(*full, *fast); !d.empty()) {
    std::fprintf(stderr, "documents differ: %s\n", d.c_str());
    std::abort();
  }
  return 0;
}
