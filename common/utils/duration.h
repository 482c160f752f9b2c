// Duration texts ("12h", "7d") and the age helpers of the log files.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "common/base/clock.h"
#include "common/base/error.h"

namespace utils {

inline constexpr base::Duration Day = base::Hour * 24;
inline constexpr base::Duration Year = Day * 365;

// Reads "<digits><unit>" with unit ms, s, m, h, d (24h), w (7d) or y (365d).
// Anything else fails with
//   "invalid duration format: [<text>]. Valid Format: <num>[ms|s|m|h|d|w|y]"
// and a zero duration.
base::Result<base::Duration> ToDuration(std::string_view text);

// A directory entry as the folder listing reports it.
struct FileEntry {
  std::string name;
  int64_t size = 0;
  base::TimePoint modTime;
  mode_t mode = 0;
};

// Regular files directly in `folder` whose modification time lies strictly
// more than `age` before now, in name order. An unreadable folder gives its
// reading error; an empty folder gives no list and no error.
base::Result<std::vector<FileEntry>> FindFilesOlderThanDuration(const std::string& folder, base::Duration age);

// Whether `t` lies strictly more than `age` before now.
bool isOlderThanDDay(base::TimePoint t, base::Duration age);

}  // namespace utils
