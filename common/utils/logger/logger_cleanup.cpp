// The clean-up routine: rotated log files beyond the kept count are removed.
#include "common/utils/logger/logger.h"

#include <algorithm>

#include "common/base/task.h"
#include "common/utils/crash.h"
#include "common/utils/duration.h"
#include "common/utils/logger/logger_internal.h"

namespace logger {

using namespace internal;
using base::Duration;
using base::TimePoint;

// ---------------------------------------------------------------- clean-up

void LoggerConfig::doLogCleanup() {
  logger::Error("Starting Log Cleanup routine");
  {
    std::lock_guard l(mu);
    LogRotationConfig->cleanupRunning = true;
  }
  // The tick is how the routine learns that LogCleanup was switched off, so stopping can take up
  // to ten seconds of clock time, or longer while a pass is running.
  auto ticker = base::Ticker::New(10 * base::Second);
  std::shared_ptr<base::Timer> timer;
  for (;;) {
    {
      std::lock_guard l(mu);
      // Read again on each pass because the record's timer can be replaced; the local shared_ptr
      // keeps the one being waited on alive meanwhile.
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
      // The settings are copied under mu so that the folder scan and the removals below run
      // without holding it.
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
        // With prefix "talvo", the names "talvo.log" and "talvo_01.log.zip" go on, while
        // "talvox.log" and a bare "talvo" are passed over. The size test comes first, so the index
        // prefix.size() is in range.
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
        // Seven files with a limit of 5 give a surplus of 2. A negative limit counts as 0; cast
        // directly to size_t it would become a huge number.
        std::size_t surplus = own.size() - static_cast<std::size_t>(std::max(maxFiles, 0));
        for (std::size_t i = 0; i < surplus; ++i) {
          std::string path = (fs::path(dir) / own[i].name).string();
          std::error_code ec;
          // fs::remove returns false without setting ec when the file is already gone, hence the
          // ENOENT text for that case.
          if (!fs::remove(path, ec) || ec) {
            logger::Errorf("Failed to remove logfile {} ..ERROR: remove {}: {}", path, path,
                           ec ? ec.message() : ErrnoText(ENOENT));
          }
        }
      }
    }
    base::Sleep(base::Second);
    std::lock_guard l(mu);
    // Rearming comes after the pass, so a slow clean-up is not overtaken by its own next trigger.
    rearm(LogRotationConfig->CleanupTriggerTimer, LogRotationConfig->NextCleanupTime);
  }
  logger::Error("Stopping Log Cleanup routine");
  std::lock_guard l(mu);
  LogRotationConfig->cleanupRunning = false;
  ticker->Stop();
  if (LogRotationConfig->CleanupTriggerTimer) LogRotationConfig->CleanupTriggerTimer->Stop();
}

}  // namespace logger
