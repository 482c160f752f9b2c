// Helpers shared by the log manager's files (logger.cpp and the files of its
// records, rotation, clean-up and upload). Not for use outside the package.
#pragma once

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "common/base/clock.h"
#include "common/base/json.h"
#include "common/utils/logger/logger.h"

namespace logger::internal {

namespace fs = std::filesystem;

inline std::string ErrnoText(int e) { return std::strerror(e); }

inline std::shared_ptr<base::Timer> StartedTimer(base::Duration d) { return base::Timer::New(d); }

inline std::string LevelText(uint32_t l) { return std::string(LevelName(l)); }

// A time field of a saved record; absent or null leaves `out` as it is.
inline bool ReadTime(const base::Json& j, const char* key, base::TimePoint& out) {
  const base::Json* v = base::FindKey(j, key);
  if (!v || v->is_null()) return true;
  auto t = base::TimeFromJson(*v);
  if (!t) return false;
  out = *t;
  return true;
}

// The upload settings of a fresh instance: once a day.
inline std::shared_ptr<LogUploadConfig> NewUploadConfig() {
  auto u = std::make_shared<LogUploadConfig>();
  u->DurationSec = 86400;
  return u;
}

}  // namespace logger::internal
