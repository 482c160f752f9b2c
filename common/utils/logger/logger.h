// The log manager: one process-wide record with every log-file setting and
// state, the live file, the rotation and clean-up routines, the compressors
// and the periodic upload. The record is saved inside the service's
// configuration file under "logger_config" and adopted from there at start.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "common/base/chan.h"
#include "common/base/clock.h"
#include "common/base/error.h"
#include "common/base/json.h"
#include "common/utils/logger/log.h"

namespace logger {

using LogRotateVersion = int;
inline constexpr LogRotateVersion LogRotateVersion0 = 0;
inline constexpr LogRotateVersion LogRotateVersion1 = 1;

using CompressionType = int;
inline constexpr CompressionType ZipCompressionType = 0;
inline constexpr CompressionType GzipCompressionType = 1;

inline constexpr int64_t DefaultLogRotationSize = 10485760;
inline constexpr int DefaultMaxNumLogFiles = 30;

// Time layout of rotated file names, in strftime notation.
using LogFileTimeFormat = std::string;
// YYYYMMDD, "T", hhmmss.
inline const LogFileTimeFormat DefaultLogFileTimeFormat = "%Y%m%dT%H%M%S";
// YYYY-MM-DD_hh-mm-ss, the layout the service selects.
inline const LogFileTimeFormat ServiceLogFileTimeFormat = "%Y-%m-%d_%H-%M-%S";

// Duration from now to the next "minute", "hourly", "daily" or "weekly"
// trigger instant (UTC); 0 for any other kind.
base::Duration getNextDuration(const std::string& kind);


// Compress one file beside itself: path + ".zip" (one deflated entry named by
// the file's base name) or path + ".gz". Return the archive path.
base::Result<std::string> ZipFile(const std::string& path);
base::Result<std::string> GzipFile(const std::string& path);

struct LogRotationConfig {
  ::logger::LogRotateVersion LogRotateVersion = 0;
  bool rotationRunning = false;
  bool cleanupRunning = false;
  std::shared_ptr<base::Timer> RotateTriggerTimer;
  base::TimePoint LastRotateTime;
  base::Duration NextRotateTime{};
  int64_t Size = 0;
  base::Duration Duration{};
  base::TimePoint LastCleanupTime;
  base::Duration NextCleanupTime{};
  std::shared_ptr<base::Timer> CleanupTriggerTimer;
  base::Duration CleanupOlderThan{};
  int MaxNumFiles = 0;
  ::logger::CompressionType CompressionType = 0;

  base::Json ToJson() const;
  static std::shared_ptr<::logger::LogRotationConfig> FromJson(const base::Json& j);
};

// A new rotation record with the defaults and both timers started.
std::shared_ptr<LogRotationConfig> NewLogRotationConfig();

using LogUploadFunc = std::function<base::Status()>;

struct LogUploadConfig {
  bool Auto = false;
  int64_t DurationSec = 0;
  std::shared_ptr<base::Timer> timer;
  LogUploadFunc logUploadFunc;
  std::shared_ptr<base::Chan<bool>> stopCh;
  bool running = false;
  bool resetRequired = false;
  std::string LastTriggerTime;
  std::string NextTriggerTime;

  base::Json ToJson() const;
  static std::shared_ptr<::logger::LogUploadConfig> FromJson(const base::Json& j);
};

class LoggerConfig : public std::enable_shared_from_this<LoggerConfig> {
 public:
  // A record with the defaults (the instance functions below manage the one
  // process-wide record; tests may make their own).
  static std::shared_ptr<LoggerConfig> Create();
  // A record read from its saved JSON form; missing parts are completed,
  // timers started (the adoption rules). Errors: not an object, or a field of
  // the wrong type.
  static base::Result<std::shared_ptr<LoggerConfig>> FromSaved(const base::Json& saved);

  // The saved JSON form (fields in their fixed order).
  base::Json ToJson();
  // The status JSON (keys sorted at every level) as bytes.
  base::Result<std::string> ToJSONSlice();
  std::string String();

  void Init();
  bool IsLogRotationRunning();
  bool IsLogCleanupRunning();
  bool IsLogUploaderRunning();
  std::string GetCurrentLogFilePath();

  LoggerConfig& WithLogRotateVersion(LogRotateVersion v);
  LoggerConfig& WithLogRotate(bool on);
  LoggerConfig& WithLogCleanup(bool on);
  LoggerConfig& WithLogDir(const std::string& dir);
  LoggerConfig& WithLogFilePrefix(const std::string& prefix);
  LoggerConfig& WithLogLevel(uint32_t level);
  LoggerConfig& WithLogRotationConfig(std::shared_ptr<::logger::LogRotationConfig> cfg);
  LoggerConfig& WithLogFileTimeFormat(const LogFileTimeFormat& layout);
  LoggerConfig& WithLogRotationSize(int64_t bytes);
  LoggerConfig& WithLogRotationDuration(base::Duration d);
  LoggerConfig& WithEveryMinuteLogRotateTrigger();
  LoggerConfig& WithEveryMinuteLogRotateTriggerV2();
  LoggerConfig& WithLogRotateTrigger(base::Duration d);
  LoggerConfig& WithWeeklyLogCleanup();
  LoggerConfig& WithDailyLogCleanup();
  LoggerConfig& WithHourlyLogCleanup();
  LoggerConfig& WithEveryMinuteLogCleanup();
  LoggerConfig& WithLogCleanupDuration(base::Duration d);
  LoggerConfig& WithLogCleanupOlderThan(base::Duration d);
  LoggerConfig& WithMaxNumOfLogFiles(int n);
  LoggerConfig& WithCompressionType(CompressionType t);
  LoggerConfig& WithLogUploadFunc(LogUploadFunc fn);
  LoggerConfig& WithLogUploadDuration(base::Duration d);
  LoggerConfig& WithLogUploadDurationSec(int64_t seconds);
  LoggerConfig& WithLogUploadAuto(bool on);

  // Periodic upload.
  void EnableAutoLogUpload();
  void DisableAutoLogUpload();
  void StopPeriodicLogUpload();
  void StartPeriodicLogUpload();

  // One scheme-1 rotation (copy and truncate) and one scheme-0 switch.
  void logRotate();
  void logInit();
  // Opens the live file "<prefix>.log" (rotation off, or scheme 1 start).
  void logInitV1();

  // Routines (each runs as a task until its switch is turned off).
  void doLogRotateV1();
  void doLogRotate();
  void doLogCleanup();

  // Fields, guarded by mu.
  std::mutex mu;
  bool LogRotate = false;
  bool LogCleanup = false;
  std::string LogDir;
  uint32_t LogLevel = 0;
  std::string LogFilePrefix = "talvo";
  std::shared_ptr<FdOutput> currentLogFile;
  std::string currentLogPath;
  std::shared_ptr<FdOutput> previousLogFile;
  std::string previousLogPath;
  base::TimePoint LogFileCreationTime;
  LogFileTimeFormat LogFileTimestampFormat = DefaultLogFileTimeFormat;
  std::shared_ptr<::logger::LogRotationConfig> LogRotationConfig;
  std::shared_ptr<::logger::LogUploadConfig> LogUploadConfig;

  // Waits of EnableAutoLogUpload for a new routine (real time; tests shorten).
  std::chrono::milliseconds uploadStartPoll{500};
  std::chrono::milliseconds uploadStartLimit{10000};

  // Completes an adopted record (missing upload or rotation settings, a
  // rotation interval of at least one minute) and starts its timers.
  void fillDefaultsForAdoption() { fillDefaults(); }

 private:
  void fillDefaults();
  void rotationRoutine(LogRotateVersion version);
  void startCompression(const std::string& path);
  std::string rotatedName(base::TimePoint t);
  void rearm(std::shared_ptr<base::Timer>& timer, base::Duration d);
};

// The process-wide instance, created on first use.
std::shared_ptr<LoggerConfig> newLoggerConfig();
std::shared_ptr<LoggerConfig> GetLoggerConfigInstance();
// Adopts a saved record as the instance when none exists yet; returns the
// instance in force.
std::shared_ptr<LoggerConfig> SetLoggerConfigInstance(std::shared_ptr<LoggerConfig> saved);

// Opens a log file for appending (folder made 0755, file 0644). Logs
// "failed to open log file..ERROR: %v" and returns nullptr on failure.
std::shared_ptr<FdOutput> getLogFile(const std::string& path);

}  // namespace logger
