// Feeds arbitrary text to the server-list decoders of the ping test and to the
// merge of a "/ueaccess" answer into the user information: no crash, and what
// decodes encodes to JSON that decodes to the same records.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "common/utils/logger/log.h"
#include "ueapp/common/records.h"
#include "ueapp/pingtest/pingtest.h"

namespace {

template <typename T>
void RoundTrip(std::string_view text) {
  auto list = common::Decode<std::vector<T>>(text);
  if (!list) return;
  const std::string once = base::Json(*list).dump();
  auto again = common::Decode<std::vector<T>>(once);
  if (!again || base::Json(*again).dump() != once) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    logger::SetLevel(logger::PanicLevel);
    return true;
  }();
  (void)quiet;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  RoundTrip<pingtest::GeoServerInfo>(text);
  RoundTrip<pingtest::AppServerInfo>(text);

  // The answer merged over a record as LogUserAccess does.
  auto answer = base::ParseJson(text);
  if (!answer) return 0;
  common::UserInfo info;
  info.Supi = "imsi-001010000000001";
  info.AddlInfo = {{"clntversion", "1.0"}};
  try {
    from_json(*answer, info);
  } catch (const std::exception&) {
    return 0;
  }
  const std::string once = base::Json(info).dump();
  auto again = common::Decode<common::UserInfo>(once);
  if (!again || base::Json(*again).dump() != once) __builtin_trap();
  return 0;
}
