#include "common/utils/logger/logger.h"

#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/base/gofmt.h"
#include "common/base/task.h"
#include "common/utils/crash.h"
#include "common/utils/duration.h"
#include "common/utils/zip.h"
#include "platform/fs.h"

namespace logger {

namespace fs = std::filesystem;
using base::Duration;
using base::TimePoint;

namespace {

std::string ErrnoText(int e) { return std::strerror(e); }

std::shared_ptr<base::Timer> StartedTimer(Duration d) { return base::Timer::New(d); }

std::string LevelText(uint32_t l) { return std::string(LevelName(l)); }

}  // namespace

// ------------------------------------------------------------ trigger times

base::Duration getNextDuration(const std::string& kind) {
  TimePoint now = base::Now();
  int64_t now_ns = now.time_since_epoch().count();
  int64_t now_sec = now_ns >= 0 ? now_ns / 1000000000 : (now_ns - 999999999) / 1000000000;
  time_t secs = static_cast<time_t>(now_sec);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  int64_t day_start = now_sec - (tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec);
  int64_t target;
  if (kind == "minute") {
    target = now_sec - tm.tm_sec + 11;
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
      int n = tm.tm_wday == 0 ? 1 : 7 - tm.tm_wday;
      target += static_cast<int64_t>(n) * 86400;
    }
  } else {
    return Duration::zero();
  }
  return Duration(target * 1000000000 - now_ns);
}

std::string FormatTriggerTime(TimePoint t) { return base::FormatLayout(t, "%a %Y-%m-%d %H:%M:%S %Z"); }

base::Result<TimePoint> ParseTriggerTime(const std::string& text) {
  std::tm tm{};
  const char* end = strptime(text.c_str(), "%a %Y-%m-%d %H:%M:%S ", &tm);
  std::string zone = end ? std::string(end) : std::string();
  bool zone_ok = !zone.empty();
  for (char c : zone) zone_ok &= (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '+' || c == '-' ||
                                 (c >= '0' && c <= '9');
  if (!end || !zone_ok) {
    return base::Failf("parsing time {} as \"Mon 2006-01-02 15:04:05 MST\": cannot parse", base::GoQuote(text));
  }
  tzset();
  time_t secs;
  if (zone == tzname[0] || zone == tzname[1]) {
    tm.tm_isdst = -1;
    secs = mktime(&tm);
  } else {
    // An abbreviation that is not the local zone's is read as UTC.
    secs = timegm(&tm);
  }
  return TimePoint(std::chrono::seconds(secs));
}

// -------------------------------------------------------------- compressors

base::Result<std::string> ZipFile(const std::string& path) { return utils::Zip(path + ".zip", {path}); }

base::Result<std::string> GzipFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Failf("open {}: {}", path, ErrnoText(errno));
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return base::Failf("read {}: {}", path, ErrnoText(errno));
  std::string dst = path + ".gz";
  auto opened = platform::OpenFd(dst, platform::OpenMode::Truncate);
  if (!opened) return base::Failf("open {}: {}", dst, opened.error());
  int fd = *opened;
  gzFile gz = gzdopen(fd, "wb");
  if (!gz) {
    ::close(fd);
    return base::Failf("gzip {}: cannot open", dst);
  }
  std::size_t off = 0;
  bool ok = true;
  while (off < data.size() && ok) {
    unsigned chunk = static_cast<unsigned>(std::min<std::size_t>(data.size() - off, 1 << 20));
    ok = gzwrite(gz, data.data() + off, chunk) == static_cast<int>(chunk);
    off += chunk;
  }
  ok = (gzclose(gz) == Z_OK) && ok;
  if (!ok) return base::Failf("gzip {}: write failed", dst);
  return dst;
}

// ----------------------------------------------------------------- records

std::shared_ptr<LogRotationConfig> NewLogRotationConfig() {
  auto r = std::make_shared<LogRotationConfig>();
  TimePoint now = base::Now();
  r->LogRotateVersion = LogRotateVersion0;
  r->Size = DefaultLogRotationSize;
  r->Duration = *utils::ToDuration("12h");
  r->CleanupOlderThan = *utils::ToDuration("7d");
  r->MaxNumFiles = DefaultMaxNumLogFiles;
  r->LastRotateTime = now;
  r->LastCleanupTime = now;
  r->NextRotateTime = base::Minute;
  r->NextCleanupTime = getNextDuration("daily");
  r->CompressionType = ZipCompressionType;
  r->RotateTriggerTimer = StartedTimer(r->NextRotateTime);
  r->CleanupTriggerTimer = StartedTimer(r->NextCleanupTime);
  return r;
}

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
bool ReadDuration(const base::Json& j, const char* key, base::Duration& out) {
  int64_t n = out.count();
  if (!base::ReadKey(j, key, n)) return false;
  out = base::Duration(n);
  return true;
}
bool ReadTime(const base::Json& j, const char* key, TimePoint& out) {
  const base::Json* v = base::FindKey(j, key);
  if (!v || v->is_null()) return true;
  auto t = base::TimeFromJson(*v);
  if (!t) return false;
  out = *t;
  return true;
}
}  // namespace

std::shared_ptr<LogRotationConfig> LogRotationConfig::FromJson(const base::Json& j) {
  if (!j.is_object()) return nullptr;
  auto r = std::make_shared<::logger::LogRotationConfig>();
  bool ok = base::ReadKey(j, "log_rotate_version", r->LogRotateVersion) &&
            ReadTime(j, "last_log_rotate_time", r->LastRotateTime) &&
            ReadDuration(j, "log_rotate_next_trigger", r->NextRotateTime) && base::ReadKey(j, "log_rotate_size", r->Size) &&
            ReadDuration(j, "log_rotate_duration", r->Duration) &&
            ReadTime(j, "last_log_cleanup_time", r->LastCleanupTime) &&
            ReadDuration(j, "log_cleanup_next_trigger", r->NextCleanupTime) &&
            ReadDuration(j, "log_cleanup_older_than", r->CleanupOlderThan) &&
            base::ReadKey(j, "max_num_files", r->MaxNumFiles) && base::ReadKey(j, "compression_type", r->CompressionType);
  return ok ? r : nullptr;
}

base::Json LogUploadConfig::ToJson() const {
  base::Json j = base::Json::object();
  j["auto"] = Auto;
  j["duration_sec"] = DurationSec;
  j["last_trigger"] = LastTriggerTime;
  j["next_trigger"] = NextTriggerTime;
  return j;
}

std::shared_ptr<LogUploadConfig> LogUploadConfig::FromJson(const base::Json& j) {
  if (!j.is_object()) return nullptr;
  auto u = std::make_shared<::logger::LogUploadConfig>();
  bool ok = base::ReadKey(j, "auto", u->Auto) && base::ReadKey(j, "duration_sec", u->DurationSec) &&
            base::ReadKey(j, "last_trigger", u->LastTriggerTime) && base::ReadKey(j, "next_trigger", u->NextTriggerTime);
  return ok ? u : nullptr;
}

namespace {
std::shared_ptr<LogUploadConfig> NewUploadConfig() {
  auto u = std::make_shared<LogUploadConfig>();
  u->DurationSec = 86400;
  return u;
}
}  // namespace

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
        base::GoBool(u.Auto), u.DurationSec, u.timer ? fmt::format("{}", static_cast<const void*>(u.timer.get())) : "<nil>",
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

#define SETTER(decl, body)   \
  LoggerConfig& LoggerConfig::decl { \
    {                        \
      std::lock_guard l(mu); \
      body;                  \
    }                        \
    return *this;            \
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

// -------------------------------------------------------------- live file

std::shared_ptr<FdOutput> getLogFile(const std::string& path) {
  fs::path p(path);
  std::error_code ec;
  fs::path dir = p.parent_path();
  if (!dir.empty()) {
    if (!fs::exists(dir, ec)) fs::create_directories(dir, ec);
    fs::permissions(dir, fs::perms(0755), ec);
  }
  fs::permissions(path, fs::perms(0666), ec);
  auto fd = platform::OpenFd(path, platform::OpenMode::Append);
  if (!fd) {
    logger::Infof("failed to open log file..ERROR: open {}: {}", path, fd.error());
    return nullptr;
  }
  return std::make_shared<FdOutput>(*fd, true);
}

void LoggerConfig::logInitV1() {
  std::string path;
  {
    std::lock_guard l(mu);
    LogFileCreationTime = base::Now();
    path = (fs::path(LogDir) / (LogFilePrefix + ".log")).string();
  }
  std::error_code ec;
  if (fs::is_symlink(fs::symlink_status(path, ec))) fs::remove(path, ec);
  auto f = getLogFile(path);
  {
    std::lock_guard l(mu);
    currentLogFile = f;
    currentLogPath = f ? path : std::string();
  }
  if (f) SetOutput(f);
}

std::string LoggerConfig::rotatedName(TimePoint t) {
  std::string stem =
      (fs::path(LogDir) / (LogFilePrefix + "_" + base::FormatLayout(t, LogFileTimestampFormat.c_str()))).string();
  // Two rotations within one second of the layout would share a name, and the
  // second copy would be appended to a file that is being archived and then
  // removed. Such a name gets a counter.
  auto taken = [](const std::string& p) {
    std::error_code ec;
    return fs::exists(p, ec) || fs::exists(p + ".zip", ec) || fs::exists(p + ".gz", ec);
  };
  std::string name = stem + ".log";
  for (int i = 1; taken(name); ++i) name = fmt::format("{}-{}.log", stem, i);
  return name;
}

void LoggerConfig::startCompression(const std::string& path) {
  CompressionType type;
  {
    std::lock_guard l(mu);
    type = LogRotationConfig->CompressionType;
  }
  utils::GoGuarded([path, type] {
    base::Result<std::string> r =
        type == ZipCompressionType    ? ZipFile(path)
        : type == GzipCompressionType ? GzipFile(path)
                                      : base::Failf("unknown compression type {}", type);
    if (!r) {
      logger::Errorf("failed to gzip file: {} ERROR: {}", path, r.error());
      return;
    }
    std::error_code ec;
    fs::remove(path, ec);
  });
}

void LoggerConfig::logRotate() {
  std::string live, copyPath;
  {
    std::lock_guard l(mu);
    LogFileCreationTime = base::Now();
    live = currentLogPath;
    copyPath = rotatedName(LogFileCreationTime);
  }
  auto copy = getLogFile(copyPath);
  if (!copy) return;
  auto opened = platform::OpenFd(live, platform::OpenMode::Read);
  if (!opened) {
    logger::Errorf("Failed to open {} file, ERROR: open {}: {}", live, live, opened.error());
    return;
  }
  int rfd = *opened;
  std::string copyErr, truncErr;
  {
    // No line may fall between the copy and the truncation.
    auto hold = LockOutput();
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(rfd, buf, sizeof buf);
      if (n == 0) break;
      if (n < 0) {
        if (errno == EINTR) continue;
        copyErr = fmt::format("read {}: {}", live, ErrnoText(errno));
        break;
      }
      ssize_t off = 0;
      while (off < n) {
        ssize_t w = ::write(copy->fd(), buf + off, static_cast<std::size_t>(n - off));
        if (w < 0) {
          if (errno == EINTR) continue;
          copyErr = fmt::format("write {}: {}", copyPath, ErrnoText(errno));
          break;
        }
        off += w;
      }
      if (!copyErr.empty()) break;
    }
    if (copyErr.empty() && ::truncate(live.c_str(), 0) != 0) {
      truncErr = fmt::format("truncate {}: {}", live, ErrnoText(errno));
    }
  }
  ::close(rfd);
  if (!copyErr.empty()) {
    logger::Errorf("Failed to backup log file..ERROR: {}", copyErr);
    return;
  }
  if (!truncErr.empty()) {
    logger::Errorf("Failed to Truncate log file, ERROR: {}", truncErr);
    return;
  }
  copy.reset();  // the archive is made from the closed copy
  startCompression(copyPath);
}

void LoggerConfig::logInit() {
  std::string newPath, link;
  {
    std::lock_guard l(mu);
    LogFileCreationTime = base::Now();
    newPath = rotatedName(LogFileCreationTime);
    link = (fs::path(LogDir) / (LogFilePrefix + ".log")).string();
  }
  auto f = getLogFile(newPath);
  if (!f) return;  // keep writing to the file we have
  std::shared_ptr<FdOutput> prev;
  std::string prevPath;
  {
    std::lock_guard l(mu);
    previousLogFile = currentLogFile;
    previousLogPath = currentLogPath;
    currentLogFile = f;
    currentLogPath = newPath;
    prev = previousLogFile;
    prevPath = previousLogPath;
  }
  SetOutput(f);
  std::error_code ec;
  if (fs::exists(fs::symlink_status(link, ec))) fs::remove(link, ec);
  fs::create_symlink(newPath, link, ec);
  if (ec) logger::Errorf("Failed to create symlink ERROR: symlink {} {}: {}", newPath, link, ec.message());
  logger::Infof("logfile created: {}", newPath);
  if (prev) {
    logger::Infof("closing logfile: {}", prevPath);
    {
      std::lock_guard l(mu);
      previousLogFile.reset();
    }
    prev.reset();
    startCompression(prevPath);
  }
}

// ---------------------------------------------------------------- routines

void LoggerConfig::rotationRoutine(LogRotateVersion version) {
  auto ticker = base::Ticker::New(10 * base::Second);
  {
    std::lock_guard l(mu);
    LogRotationConfig->rotationRunning = true;
  }
  if (version == LogRotateVersion1) {
    logInitV1();
    logger::Error("Starting Log Rotation V1 routine");
  } else {
    logInit();
    logger::Error("Starting Log Rotation routine");
  }
  std::shared_ptr<base::Timer> timer;
  for (;;) {
    {
      std::lock_guard l(mu);
      timer = LogRotationConfig->RotateTriggerTimer;
      if (!timer) timer = LogRotationConfig->RotateTriggerTimer = StartedTimer(LogRotationConfig->NextRotateTime);
    }
    bool tick = false;
    base::Select({base::Case(ticker->C(), [&](auto) { tick = true; }), base::Case(timer->C(), [](auto) {})});
    if (tick) {
      std::lock_guard l(mu);
      if (!LogRotate) break;
      continue;
    }
    logger::Trace("Log Rotate Triggered");
    std::string live;
    int64_t limit;
    Duration maxAge;
    TimePoint created, now = base::Now();
    {
      std::lock_guard l(mu);
      LogRotationConfig->LastRotateTime = now;
      live = currentLogFile ? currentLogPath : std::string();
      limit = LogRotationConfig->Size;
      maxAge = LogRotationConfig->Duration;
      created = LogFileCreationTime;
    }
    std::error_code ec;
    const auto size = live.empty() ? std::uintmax_t(-1) : fs::file_size(live, ec);
    if (!live.empty() && !ec) {
      if (static_cast<int64_t>(size) > limit || now - created >= maxAge) {
        if (version == LogRotateVersion1) {
          logRotate();
        } else {
          logInit();
        }
      }
    }
    std::lock_guard l(mu);
    rearm(LogRotationConfig->RotateTriggerTimer, LogRotationConfig->NextRotateTime);
  }
  logger::Error(version == LogRotateVersion1 ? "Stopping Log Rotation V1 routine" : "Stopping Log Rotation routine");
  ticker->Stop();
  std::lock_guard l(mu);
  LogRotationConfig->rotationRunning = false;
  if (LogRotationConfig->RotateTriggerTimer) LogRotationConfig->RotateTriggerTimer->Stop();
}

void LoggerConfig::doLogRotateV1() { rotationRoutine(LogRotateVersion1); }
void LoggerConfig::doLogRotate() { rotationRoutine(LogRotateVersion0); }

void LoggerConfig::doLogCleanup() {
  logger::Error("Starting Log Cleanup routine");
  {
    std::lock_guard l(mu);
    LogRotationConfig->cleanupRunning = true;
  }
  auto ticker = base::Ticker::New(10 * base::Second);
  std::shared_ptr<base::Timer> timer;
  for (;;) {
    {
      std::lock_guard l(mu);
      timer = LogRotationConfig->CleanupTriggerTimer;
      if (!timer) timer = LogRotationConfig->CleanupTriggerTimer = StartedTimer(LogRotationConfig->NextCleanupTime);
    }
    bool tick = false;
    base::Select({base::Case(ticker->C(), [&](auto) { tick = true; }), base::Case(timer->C(), [](auto) {})});
    if (tick) {
      std::lock_guard l(mu);
      if (!LogCleanup) {
        logger::Error("Cleanup Stop received");
        break;
      }
      continue;
    }
    logger::Info("Log Cleanup Triggered");
    std::string dir, prefix, live;
    Duration age;
    int maxFiles;
    {
      std::lock_guard l(mu);
      LogRotationConfig->LastCleanupTime = base::Now();
      dir = LogDir;
      prefix = LogFilePrefix;
      live = currentLogFile ? currentLogPath : std::string();
      age = LogRotationConfig->CleanupOlderThan;
      maxFiles = LogRotationConfig->MaxNumFiles;
    }
    auto found = utils::FindFilesOlderThanDuration(dir, age);
    if (found) {
      // Only this log's own files count: the live file, its rotated copies and
      // their archives. Other programs' files in the folder are left alone.
      std::vector<utils::FileEntry> own;
      for (auto& e : *found) {
        if (e.name.size() <= prefix.size() || e.name.compare(0, prefix.size(), prefix) != 0 ||
            (e.name[prefix.size()] != '_' && e.name[prefix.size()] != '.'))
          continue;
        if (!live.empty() && fs::path(live).filename() == e.name) {
          // The live file is never removed, and does not count toward the limit.
          logger::Infof("Skipping removing current log file[{}]", live);
          continue;
        }
        own.push_back(e);
      }
      if (static_cast<int>(own.size()) <= maxFiles) {
        logger::Info("***Found no logfiles eligible for cleanup***");
      } else {
        // Remove the surplus beyond the limit, oldest first.
        std::stable_sort(own.begin(), own.end(),
                         [](const utils::FileEntry& a, const utils::FileEntry& b) { return a.modTime < b.modTime; });
        std::size_t surplus = own.size() - static_cast<std::size_t>(std::max(maxFiles, 0));
        for (std::size_t i = 0; i < surplus; ++i) {
          std::string path = (fs::path(dir) / own[i].name).string();
          std::error_code ec;
          if (!fs::remove(path, ec) || ec) {
            logger::Errorf("Failed to remove logfile {} ..ERROR: remove {}: {}", path, path,
                           ec ? ec.message() : ErrnoText(ENOENT));
          }
        }
      }
    }
    base::Sleep(base::Second);
    std::lock_guard l(mu);
    rearm(LogRotationConfig->CleanupTriggerTimer, LogRotationConfig->NextCleanupTime);
  }
  logger::Error("Stopping Log Cleanup routine");
  std::lock_guard l(mu);
  LogRotationConfig->cleanupRunning = false;
  ticker->Stop();
  if (LogRotationConfig->CleanupTriggerTimer) LogRotationConfig->CleanupTriggerTimer->Stop();
}

// ------------------------------------------------------------------ upload

void LoggerConfig::StartPeriodicLogUpload() {
  auto self = shared_from_this();
  auto stop = std::make_shared<base::Chan<bool>>(0);
  TimePoint now = base::Now();
  Duration wait;
  std::shared_ptr<base::Timer> timer;
  std::string next;
  {
    std::lock_guard l(mu);
    wait = LogUploadConfig->DurationSec * base::Second;
    LogUploadConfig->stopCh = stop;
    next = LogUploadConfig->NextTriggerTime;
  }
  if (!next.empty()) {
    auto t = ParseTriggerTime(next);
    if (!t) {
      logger::Errorf("StartPeriodicLogUpload: Failed to parse NextTriggerTimer ERROR: {}", t.error());
    } else {
      logger::Errorf("currentime[{}], NextLogUploadTriggerTime[{}]", FormatTriggerTime(now), base::FormatGoTime(*t));
      auto secs = [](TimePoint x) { return std::chrono::duration_cast<std::chrono::seconds>(x.time_since_epoch()); };
      if (secs(*t) > secs(now)) {
        wait = *t - now;
      } else {
        logger::Errorf("auto log upload trigger was missed, trying log upload after {}", "10s");
        wait = 10 * base::Second;
      }
    }
  } else {
    logger::Errorf("Starting Periodic Log Upload routine every {}", base::FormatDuration(wait));
  }
  {
    std::lock_guard l(mu);
    LogUploadConfig->NextTriggerTime = FormatTriggerTime(now + wait);
    LogUploadConfig->timer = timer = base::Timer::New(wait);
  }
  utils::Guarded(false, [&] {
    for (;;) {
      {
        std::lock_guard l(mu);
        logger::Errorf("Next Log Upload will be triggered after {} at [{}]", base::FormatDuration(wait),
               LogUploadConfig->NextTriggerTime);
        LogUploadConfig->running = true;
        if (LogUploadConfig->timer) timer = LogUploadConfig->timer;
      }
      bool stopped = false;
      base::Select({base::Case(*stop, [&](auto) { stopped = true; }), base::Case(timer->C(), [](auto) {})});
      if (stopped) break;
      logger::Error("auto log upload triggered");
      LogUploadFunc fn;
      {
        std::lock_guard l(mu);
        fn = LogUploadConfig->logUploadFunc;
      }
      if (fn) {
        utils::GoGuarded([fn] {
          auto r = fn();
          if (!r) logger::Errorf("logUploadFunc returned ERROR: {}", r.error());
        });
      }
      std::lock_guard l(mu);
      TimePoint t = base::Now();
      LogUploadConfig->LastTriggerTime = FormatTriggerTime(t);
      wait = LogUploadConfig->DurationSec * base::Second;
      LogUploadConfig->NextTriggerTime = FormatTriggerTime(t + wait);
      logger::Errorf("Resetting AutoLogUpload Timer with duration {}", base::FormatDuration(wait));
      timer->Reset(wait);
    }
  });
  std::lock_guard l(mu);
  LogUploadConfig->stopCh.reset();
  if (LogUploadConfig->timer) LogUploadConfig->timer->Stop();
  LogUploadConfig->timer.reset();
  LogUploadConfig->running = false;
  logger::Error("Periodic Log Upload routine stopped");
}

void LoggerConfig::StopPeriodicLogUpload() {
  logger::Error("Stopping Periodic Log Upload routine");
  std::shared_ptr<base::Chan<bool>> stop;
  {
    std::lock_guard l(mu);
    stop = LogUploadConfig->stopCh;
  }
  if (stop) stop->Send(true);
}

void LoggerConfig::EnableAutoLogUpload() {
  auto self = shared_from_this();
  bool running;
  {
    std::lock_guard l(mu);
    running = LogUploadConfig->running;
  }
  if (!running) {
    base::Go([self] { self->StartPeriodicLogUpload(); }, utils::HandleCrash(false));
  } else {
    bool reset, haveTimer;
    {
      std::lock_guard l(mu);
      reset = LogUploadConfig->resetRequired;
      haveTimer = LogUploadConfig->timer != nullptr;
    }
    if (reset) {
      if (haveTimer) {
        std::lock_guard l(mu);
        auto& u = *LogUploadConfig;
        logger::Errorf("Resetting log upload duration to {}s", u.DurationSec);
        Duration period = u.DurationSec * base::Second;
        u.NextTriggerTime = FormatTriggerTime(base::Now() + period);
        logger::Errorf("Next Log Upload will be triggered after {} at [{}]", base::FormatDuration(period), u.NextTriggerTime);
        u.timer->Reset(period);
      } else {
        logger::Error("Periodic Log Upload Timer found nil, restarting log uploader routine");
        StopPeriodicLogUpload();
        base::Go([self] { self->StartPeriodicLogUpload(); }, utils::HandleCrash(false));
      }
      std::lock_guard l(mu);
      LogUploadConfig->resetRequired = false;
    }
  }
  if (IsLogUploaderRunning()) return;
  logger::Error("Waiting for AutoLogUpload routine to be in running state");
  auto deadline = std::chrono::steady_clock::now() + uploadStartLimit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (IsLogUploaderRunning()) {
      logger::Error("AutoLogUpload is in running state");
      return;
    }
    std::this_thread::sleep_for(uploadStartPoll);
  }
  logger::Error("Timeout..AutoLogUpload routine is not in running state yet");
}

void LoggerConfig::DisableAutoLogUpload() {
  // The routine is stopped before the texts are emptied: a routine in the
  // middle of a round would otherwise write them again.
  if (IsLogUploaderRunning()) StopPeriodicLogUpload();
  std::lock_guard l(mu);
  LogUploadConfig->LastTriggerTime.clear();
  LogUploadConfig->NextTriggerTime.clear();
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
  if (rotate) {
    if (!rotating) {
      if (version == LogRotateVersion1) {
        std::lock_guard l(mu);
        LogRotationConfig->rotationRunning = true;  // at most one routine, even for quick repeated Inits
        utils::GoGuarded([self] { self->doLogRotateV1(); });
      } else if (version == LogRotateVersion0) {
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
