// The log manager's settings records and the trigger times of its routines.
#include "common/utils/logger/logger.h"

#include <ctime>

#include "common/base/gofmt.h"
#include "common/utils/duration.h"
#include "common/utils/logger/logger_internal.h"

namespace logger {

using namespace internal;
using base::Duration;
using base::TimePoint;

// ------------------------------------------------------------ trigger times

base::Duration getNextDuration(const std::string& kind) {
  TimePoint now = base::Now();
  int64_t now_ns = now.time_since_epoch().count();
  // Rounds down for instants before 1970 too: -1 ns gives second -1, where plain division would
  // give 0.
  int64_t now_sec = now_ns >= 0 ? now_ns / 1000000000 : (now_ns - 999999999) / 1000000000;
  time_t secs = static_cast<time_t>(now_sec);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  int64_t day_start = now_sec - (tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec);
  int64_t target;
  if (kind == "minute") {
    target = now_sec - tm.tm_sec + 11;
    // The comparison is in whole seconds, so during second 11 itself the target stays and the
    // result is zero or slightly negative. At 10:20:30 the target 10:20:11 has passed and moves to
    // 10:21:11, 41 s away.
    if (target < now_sec) target += 60;
  } else if (kind == "hourly") {
    target = now_sec - (tm.tm_min * 60 + tm.tm_sec) + 11 * 60 + 11;
    if (target < now_sec) target += 3600;
  } else if (kind == "daily") {
    target = day_start + 11 * 3600 + 11 * 60 + 11;
    if (target < now_sec) target += 86400;
  } else if (kind == "weekly") {
    target = day_start + 11 * 3600 + 11 * 60 + 11;
    if (target < now_sec) {
      // tm_wday counts from Sunday as 0: a Wednesday past 11:11:11 adds 7 - 3 = 4 days, a Sunday
      // adds 1.
      int n = tm.tm_wday == 0 ? 1 : 7 - tm.tm_wday;
      target += static_cast<int64_t>(n) * 86400;
    }
  } else {
    return Duration::zero();
  }
  // Subtracting the nanoseconds keeps the fraction of the current second, so the wait ends on the
  // start of the target second.
  return Duration(target * 1000000000 - now_ns);
}

// ----------------------------------------------------------------- records

std::shared_ptr<LogRotationConfig> NewLogRotationConfig() {
  auto r = std::make_shared<LogRotationConfig>();
  TimePoint now = base::Now();
  r->LogRotateVersion = LogRotateVersion0;
  r->Size = DefaultLogRotationSize;
  r->Duration = *utils::ToDuration("12h");
  // Seven days are stored as 168 hours; the result is dereferenced unchecked because the text is a
  // fixed literal.
  r->CleanupOlderThan = *utils::ToDuration("7d");
  r->MaxNumFiles = DefaultMaxNumLogFiles;
  r->LastRotateTime = now;
  r->LastCleanupTime = now;
  r->NextRotateTime = base::Minute;
  r->NextCleanupTime = getNextDuration("daily");
  r->CompressionType = ZipCompressionType;
  // Both timers run from here on, before any routine waits on them, so a routine started late may
  // find its trigger already due.
  r->RotateTriggerTimer = StartedTimer(r->NextRotateTime);
  r->CleanupTriggerTimer = StartedTimer(r->NextCleanupTime);
  return r;
}

// Durations are saved as nanosecond counts, one minute being 60000000000. The timers and running
// flags are left out since they describe this process, not the settings.
base::Json LogRotationConfig::ToJson() const {
  base::Json j = base::Json::object();
  j["log_rotate_version"] = LogRotateVersion;
  j["last_log_rotate_time"] = base::TimeJson(LastRotateTime);
  j["log_rotate_next_trigger"] = NextRotateTime.count();
  j["log_rotate_size"] = Size;
  j["log_rotate_duration"] = Duration.count();
  j["last_log_cleanup_time"] = base::TimeJson(LastCleanupTime);
  j["log_cleanup_next_trigger"] = NextCleanupTime.count();
  j["log_cleanup_older_than"] = CleanupOlderThan.count();
  j["max_num_files"] = MaxNumFiles;
  j["compression_type"] = CompressionType;
  return j;
}

namespace {
// n starts as the present value of out, so a key that leaves n untouched leaves the setting as it
// was.
bool ReadDuration(const base::Json& j, const char* key, base::Duration& out) {
  int64_t n = out.count();
  if (!base::ReadKey(j, key, n)) return false;
  out = base::Duration(n);
  return true;
}
}  // namespace

// The first field that fails ends the chain and the half-filled record is dropped. The timers stay
// null here; a routine that finds its timer null starts one itself.
std::shared_ptr<LogRotationConfig> LogRotationConfig::FromJson(const base::Json& j) {
  if (!j.is_object()) return nullptr;
  auto r = std::make_shared<::logger::LogRotationConfig>();
  bool ok =
      base::ReadKey(j, "log_rotate_version", r->LogRotateVersion) &&
      ReadTime(j, "last_log_rotate_time", r->LastRotateTime) &&
      ReadDuration(j, "log_rotate_next_trigger", r->NextRotateTime) && base::ReadKey(j, "log_rotate_size", r->Size) &&
      ReadDuration(j, "log_rotate_duration", r->Duration) && ReadTime(j, "last_log_cleanup_time", r->LastCleanupTime) &&
      ReadDuration(j, "log_cleanup_next_trigger", r->NextCleanupTime) &&
      ReadDuration(j, "log_cleanup_older_than", r->CleanupOlderThan) &&
      base::ReadKey(j, "max_num_files", r->MaxNumFiles) && base::ReadKey(j, "compression_type", r->CompressionType);
  return ok ? r : nullptr;
}

// The upload function, the stop channel and the flags are not saved, so a loaded record needs its
// function set again.
base::Json LogUploadConfig::ToJson() const {
  base::Json j = base::Json::object();
  j["auto"] = Auto;
  j["duration_sec"] = DurationSec;
  j["last_trigger"] = LastTriggerTime;
  j["next_trigger"] = NextTriggerTime;
  return j;
}

// The trigger times are taken as plain text; whether they parse as times is not checked here.
std::shared_ptr<LogUploadConfig> LogUploadConfig::FromJson(const base::Json& j) {
  if (!j.is_object()) return nullptr;
  auto u = std::make_shared<::logger::LogUploadConfig>();
  bool ok = base::ReadKey(j, "auto", u->Auto) && base::ReadKey(j, "duration_sec", u->DurationSec) &&
            base::ReadKey(j, "last_trigger", u->LastTriggerTime) &&
            base::ReadKey(j, "next_trigger", u->NextTriggerTime);
  return ok ? u : nullptr;
}

}  // namespace logger
