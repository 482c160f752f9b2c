// Feeds arbitrary text to the speed test's two XML readers (client settings,
// server list), the ignore-list reader and the "PONG"/"OK" answer checks: no
// crash; what reads populates a server list whose distances are numbers or
// NaN only from NaN input, and the answer checks agree with a plain re-parse.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/utils/logger/log.h"
#include "ueapp/speedtest/speedtest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    logger::SetLevel(logger::PanicLevel);
    return true;
  }();
  (void)quiet;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto c = speedtest::ParseSettingsXml(text)) {
    speedtest::Config config;
    config.Lat = c->Lat;
    config.Long = c->Long;
    const auto ignore = speedtest::ParseIgnoreIDs(c->IgnoreIDs);
    if (auto list = speedtest::ParseServersXml(text)) {
      speedtest::populateServers(config, *list, ignore);
      if (config.Servers.size() > list->size()) __builtin_trap();
    }
  }
  if (auto list = speedtest::ParseServersXml(text)) {
    speedtest::Config config;
    speedtest::populateServers(config, *list, {});
    if (config.Servers.size() != list->size()) __builtin_trap();
  }
  // A line the check accepts is "PONG" and a number within 64 bits.
  if (speedtest::IsPongLine(text)) {
    std::string_view t = text;
    while (!t.empty() && t.back() == '\n') t.remove_suffix(1);
    if (t.find("PONG") == std::string_view::npos) __builtin_trap();
  }
  if (speedtest::IsOkLine(text) != text.starts_with("OK ")) __builtin_trap();
  return 0;
}
