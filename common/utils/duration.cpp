#include "common/utils/duration.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <limits>

#include <re2/re2.h>

#include "common/base/gofmt.h"
#include "platform/fs.h"

namespace utils {

base::Result<base::Duration> ToDuration(std::string_view text) {
  static const RE2 re("^([0-9]+)(ms|s|m|h|d|w|y)$");
  std::string digits, unit;
  if (!RE2::FullMatch(text, re, &digits, &unit)) {
    return base::Failf("invalid duration format: [{}]. Valid Format: <num>[ms|s|m|h|d|w|y]", text);
  }
  int64_t n = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || ptr != digits.data() + digits.size()) {
    return base::Failf("strconv.ParseInt: parsing {}: value out of range", base::GoQuote(digits));
  }
  base::Duration unit_d;
  if (unit == "ms") {
    unit_d = base::Millisecond;
  } else if (unit == "s") {
    unit_d = base::Second;
  } else if (unit == "m") {
    unit_d = base::Minute;
  } else if (unit == "h") {
    unit_d = base::Hour;
  } else if (unit == "d") {
    unit_d = Day;
  } else if (unit == "w") {
    unit_d = Day * 7;
  } else {
    unit_d = Year;
  }
  // A product beyond the range of a duration is refused rather than wrapped.
  if (n > std::numeric_limits<int64_t>::max() / unit_d.count()) {
    return base::Failf("invalid duration: [{}] is out of range", text);
  }
  return base::Duration(n * unit_d.count());
}

bool isOlderThanDDay(base::TimePoint t, base::Duration age) { return base::Now() - t > age; }

base::Result<std::vector<FileEntry>> FindFilesOlderThanDuration(const std::string& folder, base::Duration age) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return base::Failf("open {}: {}", folder, ec.message());
  std::vector<std::string> names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return base::Failf("readdirent {}: {}", folder, ec.message());
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  std::vector<FileEntry> out;
  for (const auto& name : names) {
    auto st = platform::StatFile(folder + "/" + name, false);
    if (!st || !st->regular) continue;
    base::TimePoint mt{std::chrono::duration_cast<base::Duration>(st->modTime.time_since_epoch())};
    if (!isOlderThanDDay(mt, age)) continue;
    out.push_back(FileEntry{name, st->size, mt, st->mode});
  }
  return out;
}

}  // namespace utils
