#include "common/utils/logger/logger.h"

#include <thread>

#include "common/base/gofmt.h"
#include "common/base/task.h"
#include "common/utils/crash.h"
#include "common/utils/logger/logger_internal.h"

namespace logger {

using namespace internal;
using base::Duration;
using base::TimePoint;

// ------------------------------------------------------------ the instance

std::shared_ptr<LoggerConfig> LoggerConfig::Create() {
  auto c = std::make_shared<LoggerConfig>();
  c->LogRotationConfig = NewLogRotationConfig();
  c->LogUploadConfig = NewUploadConfig();
  return c;
}

base::Result<std::shared_ptr<LoggerConfig>> LoggerConfig::FromSaved(const base::Json& j) {
  if (!j.is_object()) return base::Failf("logger_config: not an object");
  auto c = std::make_shared<LoggerConfig>();
  std::string level;
  bool ok = base::ReadKey(j, "log_rotate_enabled", c->LogRotate) &&
            base::ReadKey(j, "log_cleanup_enabled", c->LogCleanup) && base::ReadKey(j, "log_dir", c->LogDir) &&
            base::ReadKey(j, "log_level", level) && base::ReadKey(j, "log_file_prefix", c->LogFilePrefix) &&
            ReadTime(j, "last_log_file_creation_time", c->LogFileCreationTime) &&
            base::ReadKey(j, "log_file_time_format", c->LogFileTimestampFormat);
  if (!ok) return base::Failf("logger_config: a field has the wrong type");
  if (!level.empty()) {
    auto l = ParseLevel(level);
    if (!l) return base::Failf("not a valid logrus Level: {}", base::GoQuote(level));
    c->LogLevel = *l;
  }
  if (const base::Json* r = base::FindKey(j, "log_rotation_config"); r && !r->is_null()) {
    c->LogRotationConfig = LogRotationConfig::FromJson(*r);
    if (!c->LogRotationConfig) return base::Failf("logger_config: log_rotation_config has the wrong form");
  }
  if (const base::Json* u = base::FindKey(j, "log_upload_config"); u && !u->is_null()) {
    c->LogUploadConfig = LogUploadConfig::FromJson(*u);
    if (!c->LogUploadConfig) return base::Failf("logger_config: log_upload_config has the wrong form");
  }
  return c;
}

void LoggerConfig::fillDefaults() {
  std::lock_guard l(mu);
  if (!LogUploadConfig) LogUploadConfig = NewUploadConfig();
  if (!LogRotationConfig) {
    LogRotationConfig = NewLogRotationConfig();
    return;
  }
  auto& r = *LogRotationConfig;
  if (r.NextRotateTime < base::Minute) r.NextRotateTime = base::Minute;
  r.CleanupTriggerTimer = StartedTimer(r.NextCleanupTime);
  r.RotateTriggerTimer = StartedTimer(r.NextRotateTime);
}

base::Json LoggerConfig::ToJson() {
  std::lock_guard l(mu);
  base::Json j = base::Json::object();
  j["log_rotate_enabled"] = LogRotate;
  j["log_cleanup_enabled"] = LogCleanup;
  j["log_dir"] = LogDir;
  j["log_level"] = LevelText(LogLevel);
  j["log_file_prefix"] = LogFilePrefix;
  j["last_log_file_creation_time"] = base::TimeJson(LogFileCreationTime);
  j["log_file_time_format"] = LogFileTimestampFormat;
  j["log_rotation_config"] = LogRotationConfig ? LogRotationConfig->ToJson() : base::Json(nullptr);
  if (LogUploadConfig) j["log_upload_config"] = LogUploadConfig->ToJson();
  return j;
}

base::Result<std::string> LoggerConfig::ToJSONSlice() {
  std::lock_guard l(mu);
  TimePoint now = base::Now();
  nlohmann::json j;  // keys sorted at every level
  j["log_rotate_enabled"] = LogRotate;
  j["log_cleanup_enabled"] = LogCleanup;
  j["log_dir"] = LogDir;
  j["log_level"] = LevelText(LogLevel);
  j["log_file"] = currentLogFile ? currentLogPath : "";
  j["last_log_file_creation_time"] = base::FormatGoTime(LogFileCreationTime);
  nlohmann::json r = nlohmann::json::object();
  if (LogRotationConfig) {
    auto& c = *LogRotationConfig;
    r["log_rotation_active"] = c.rotationRunning;
    r["log_cleanup_active"] = c.cleanupRunning;
    r["log_rotate_size"] = c.Size;
    r["log_rotate_duration"] = base::FormatDuration(c.Duration);
    r["last_log_rotate_time"] = base::FormatGoTime(c.LastRotateTime);
    r["log_rotate_next_trigger"] = base::FormatDuration(c.LastRotateTime + c.NextRotateTime - now);
    r["last_log_cleanup_time"] = base::FormatGoTime(c.LastCleanupTime);
    r["log_cleanup_next_trigger"] = base::FormatDuration(c.LastCleanupTime + c.NextCleanupTime - now);
    r["log_cleanup_older_than"] = base::FormatDuration(c.CleanupOlderThan);
    r["max_num_files"] = c.MaxNumFiles;
  }
  j["log_rotation_config"] = r;
  nlohmann::json u = nlohmann::json::object();
  if (LogUploadConfig) {
    auto& c = *LogUploadConfig;
    u["auto"] = c.Auto;
    u["duration"] = c.DurationSec;
    u["running"] = c.running;
    u["last_trigger"] = c.LastTriggerTime;
    u["next_trigger"] = c.NextTriggerTime;
  }
  j["log_upload_config"] = u;
  try {
    return j.dump();
  } catch (const nlohmann::json::exception& e) {
    return base::Failf("{}", e.what());
  }
}

std::string LoggerConfig::String() {
  std::lock_guard l(mu);
  std::string upload = "<nil>";
  if (LogUploadConfig) {
    auto& u = *LogUploadConfig;
    upload = fmt::format(
        "&{{Auto:{} DurationSec:{} timer:{} logUploadFunc:{} stopCh:{} running:{} resetRequired:{} "
        "LastTriggerTime:{} NextTriggerTime:{}}}",
        base::GoBool(u.Auto), u.DurationSec,
        u.timer ? fmt::format("{}", static_cast<const void*>(u.timer.get())) : "<nil>",
        u.logUploadFunc ? "0x1" : "<nil>",
        u.stopCh ? fmt::format("{}", static_cast<const void*>(u.stopCh.get())) : "<nil>", base::GoBool(u.running),
        base::GoBool(u.resetRequired), u.LastTriggerTime, u.NextTriggerTime);
  }
  const auto* r = LogRotationConfig.get();
  return fmt::format(
      "LogUploadConfig: {}, LogRotateEnabled: {}, LogCleanupEnabled: {}, LogDir: {}, LogLevel: {}, "
      "LastLogFileCreationTime: {},\nLogRotationActive: {}, LogCleanupActive: {}, LogRotateSize: {}, "
      "LogRotateDuration: {}, LogCleanupOlderThan: {}, MaxNumberOfFiles: {}",
      upload, base::GoBool(LogRotate), base::GoBool(LogCleanup), LogDir, LevelText(LogLevel),
      base::FormatGoTime(LogFileCreationTime), base::GoBool(r && r->rotationRunning),
      base::GoBool(r && r->cleanupRunning), r ? r->Size : 0, base::FormatDuration(r ? r->Duration : Duration{}),
      base::FormatDuration(r ? r->CleanupOlderThan : Duration{}), r ? r->MaxNumFiles : 0);
}

bool LoggerConfig::IsLogRotationRunning() {
  std::lock_guard l(mu);
  return LogRotationConfig && LogRotationConfig->rotationRunning;
}
bool LoggerConfig::IsLogCleanupRunning() {
  std::lock_guard l(mu);
  return LogRotationConfig && LogRotationConfig->cleanupRunning;
}
bool LoggerConfig::IsLogUploaderRunning() {
  std::lock_guard l(mu);
  return LogUploadConfig && LogUploadConfig->running;
}
std::string LoggerConfig::GetCurrentLogFilePath() {
  std::lock_guard l(mu);
  return currentLogFile ? currentLogPath : std::string();
}

// ---------------------------------------------------------------- setters

void LoggerConfig::rearm(std::shared_ptr<base::Timer>& timer, Duration d) {
  if (timer) {
    timer->Reset(d);
  } else {
    timer = StartedTimer(d);
  }
}

#define SETTER(decl, body)           \
  LoggerConfig& LoggerConfig::decl { \
    {                                \
      std::lock_guard l(mu);         \
      body;                          \
    }                                \
    return *this;                    \
  }

SETTER(WithLogRotateVersion(LogRotateVersion v), LogRotationConfig->LogRotateVersion = v)
SETTER(WithLogRotate(bool on), LogRotate = on)
SETTER(WithLogCleanup(bool on), LogCleanup = on)
SETTER(WithLogDir(const std::string& dir), LogDir = dir)
SETTER(WithLogFilePrefix(const std::string& prefix), LogFilePrefix = prefix)
SETTER(WithLogFileTimeFormat(const LogFileTimeFormat& layout), LogFileTimestampFormat = layout)
SETTER(WithLogRotationSize(int64_t bytes), LogRotationConfig->Size = bytes)
SETTER(WithLogRotationDuration(Duration d), LogRotationConfig->Duration = d)
SETTER(WithEveryMinuteLogRotateTrigger(), {
  LogRotationConfig->NextRotateTime = getNextDuration("minute");
  rearm(LogRotationConfig->RotateTriggerTimer, LogRotationConfig->NextRotateTime);
})
SETTER(WithEveryMinuteLogRotateTriggerV2(), rearm(LogRotationConfig->RotateTriggerTimer, base::Minute))
SETTER(WithLogRotateTrigger(Duration d), {
  LogRotationConfig->NextRotateTime = d;
  rearm(LogRotationConfig->RotateTriggerTimer, d);
})
SETTER(WithWeeklyLogCleanup(), {
  LogRotationConfig->NextCleanupTime = getNextDuration("weekly");
  rearm(LogRotationConfig->CleanupTriggerTimer, LogRotationConfig->NextCleanupTime);
})
SETTER(WithDailyLogCleanup(), {
  LogRotationConfig->NextCleanupTime = getNextDuration("daily");
  rearm(LogRotationConfig->CleanupTriggerTimer, LogRotationConfig->NextCleanupTime);
})
SETTER(WithHourlyLogCleanup(), {
  LogRotationConfig->NextCleanupTime = getNextDuration("hourly");
  rearm(LogRotationConfig->CleanupTriggerTimer, LogRotationConfig->NextCleanupTime);
})
SETTER(WithEveryMinuteLogCleanup(), {
  LogRotationConfig->NextCleanupTime = getNextDuration("minute");
  rearm(LogRotationConfig->CleanupTriggerTimer, LogRotationConfig->NextCleanupTime);
})
SETTER(WithLogCleanupDuration(Duration d), {
  LogRotationConfig->NextCleanupTime = d;
  rearm(LogRotationConfig->CleanupTriggerTimer, d);
})
SETTER(WithLogCleanupOlderThan(Duration d), LogRotationConfig->CleanupOlderThan = d)
SETTER(WithMaxNumOfLogFiles(int n), LogRotationConfig->MaxNumFiles = n)
SETTER(WithCompressionType(CompressionType t), LogRotationConfig->CompressionType = t)
SETTER(WithLogUploadFunc(LogUploadFunc fn), LogUploadConfig->logUploadFunc = std::move(fn))
SETTER(WithLogUploadAuto(bool on), LogUploadConfig->Auto = on)
#undef SETTER

LoggerConfig& LoggerConfig::WithLogLevel(uint32_t level) {
  {
    std::lock_guard l(mu);
    LogLevel = level;
  }
  SetLevel(level);
  return *this;
}

LoggerConfig& LoggerConfig::WithLogRotationConfig(std::shared_ptr<::logger::LogRotationConfig> cfg) {
  if (!cfg) cfg = NewLogRotationConfig();
  std::lock_guard l(mu);
  LogRotationConfig = std::move(cfg);
  return *this;
}

LoggerConfig& LoggerConfig::WithLogUploadDurationSec(int64_t seconds) {
  if (seconds <= 0) return *this;
  logger::Debugf("WithLogUploadDurationSec: {}s", seconds);
  std::lock_guard l(mu);
  auto& u = *LogUploadConfig;
  if (seconds == u.DurationSec) return *this;
  logger::Errorf("LogUpload Timer reset required, current[{}], new[{}]", u.DurationSec, seconds);
  u.DurationSec = seconds;
  u.resetRequired = true;
  return *this;
}

LoggerConfig& LoggerConfig::WithLogUploadDuration(Duration d) {
  if (d < base::Second) return *this;
  logger::Debugf("WithLogUploadDuration: {}", base::FormatDuration(d));
  int64_t seconds = d.count() / 1000000000;
  std::lock_guard l(mu);
  auto& u = *LogUploadConfig;
  if (seconds == u.DurationSec) return *this;
  logger::Errorf("LogUpload Timer reset required, current[{}], new[{}]", u.DurationSec,
                 static_cast<double>(d.count()) / 1e9);
  u.DurationSec = seconds;
  u.resetRequired = true;
  return *this;
}

// -------------------------------------------------------------------- Init

void LoggerConfig::Init() {
  auto self = shared_from_this();
  bool rotate, cleanup, autoUpload, rotating, cleaning;
  LogRotateVersion version;
  {
    std::lock_guard l(mu);
    rotate = LogRotate;
    cleanup = LogCleanup;
    autoUpload = LogUploadConfig->Auto;
    rotating = LogRotationConfig->rotationRunning;
    cleaning = LogRotationConfig->cleanupRunning;
    version = LogRotationConfig->LogRotateVersion;
  }
  // The live file is open when Init returns, not once the routine has
  // started: a line logged right after Init (the notices of a record read
  // before the log was open) must reach the file, not the standard error.
  if (rotate) {
    if (!rotating) {
      if (version == LogRotateVersion1) {
        logInitV1();
        std::lock_guard l(mu);
        LogRotationConfig->rotationRunning = true;  // at most one routine, even for quick repeated Inits
        utils::GoGuarded([self] { self->doLogRotateV1(); });
      } else if (version == LogRotateVersion0) {
        logInit();
        std::lock_guard l(mu);
        LogRotationConfig->rotationRunning = true;
        utils::GoGuarded([self] { self->doLogRotate(); });
      } else {
        // No scheme of that number: keep a plain live file so nothing is lost.
        logger::Errorf("unknown log rotate version {}", version);
        logInitV1();
      }
    }
  } else {
    logInitV1();
  }
  if (cleanup && !cleaning) {
    std::lock_guard l(mu);
    LogRotationConfig->cleanupRunning = true;
    utils::GoGuarded([self] { self->doLogCleanup(); });
  }
  if (autoUpload) {
    EnableAutoLogUpload();
  } else {
    DisableAutoLogUpload();
  }
}

// -------------------------------------------------------------- singleton

namespace {
std::once_flag g_once;
std::mutex g_inst_mu;
std::shared_ptr<LoggerConfig> g_inst;
}  // namespace

std::shared_ptr<LoggerConfig> newLoggerConfig() {
  std::call_once(g_once, [] {
    SetLevel(InfoLevel);
    auto c = LoggerConfig::Create();
    std::lock_guard l(g_inst_mu);
    g_inst = c;
  });
  std::lock_guard l(g_inst_mu);
  return g_inst;
}

std::shared_ptr<LoggerConfig> GetLoggerConfigInstance() { return newLoggerConfig(); }

std::shared_ptr<LoggerConfig> SetLoggerConfigInstance(std::shared_ptr<LoggerConfig> saved) {
  std::call_once(g_once, [&] {
    if (!saved) saved = LoggerConfig::Create();
    // Adoption: complete the record and start its timers.
    saved->fillDefaultsForAdoption();
    std::lock_guard l(g_inst_mu);
    g_inst = saved;
  });
  std::lock_guard l(g_inst_mu);
  return g_inst;
}

}  // namespace logger
