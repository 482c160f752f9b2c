// The periodic and automatic upload of the log files.
#include "common/utils/logger/logger.h"

#include "common/base/gofmt.h"
#include "common/base/task.h"
#include "common/base/timetext.h"
#include "common/utils/crash.h"
#include "common/utils/logger/logger_internal.h"

namespace logger {

using namespace internal;
using base::Duration;
using base::TimePoint;

// ------------------------------------------------------------------ upload

void LoggerConfig::StartPeriodicLogUpload() {
  // This shared reference keeps the config alive while the loop below runs, since the method
  // returns only after the loop has ended.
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
  // A saved trigger time lets a restart resume the old schedule instead of beginning a full
  // period. With 90 seconds left, the first wait is about 90 seconds. A text that fails to parse
  // leaves the full period in place.
  if (!next.empty()) {
    auto t = base::ParseTriggerTime(next);
    if (!t) {
      logger::Errorf("StartPeriodicLogUpload: Failed to parse NextTriggerTimer ERROR: {}", t.error());
    } else {
      logger::Errorf("currentime[{}], NextLogUploadTriggerTime[{}]", base::FormatTriggerTime(now), base::FormatGoTime(*t));
      auto secs = [](TimePoint x) { return std::chrono::duration_cast<std::chrono::seconds>(x.time_since_epoch()); };
      // Both times are cut to whole seconds, so a trigger at 12:00:05.9 seen at 12:00:05.2 counts
      // as missed and gets the 10 second wait.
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
    LogUploadConfig->NextTriggerTime = base::FormatTriggerTime(now + wait);
    // The timer is shared through the config so that EnableAutoLogUpload can reset it while the
    // loop is waiting on it.
    LogUploadConfig->timer = timer = base::Timer::New(wait);
  }
  utils::Guarded(false, [&] {
    for (;;) {
      {
        std::lock_guard l(mu);
        logger::Errorf("Next Log Upload will be triggered after {} at [{}]", base::FormatDuration(wait),
                       LogUploadConfig->NextTriggerTime);
        // EnableAutoLogUpload polls this flag to learn that the loop has been reached.
        LogUploadConfig->running = true;
        if (LogUploadConfig->timer) timer = LogUploadConfig->timer;
      }
      bool stopped = false;
      // The wait happens without mu held, so other methods can change the settings or reset the
      // timer meanwhile.
      base::Select({base::Case(*stop, [&](auto) { stopped = true; }), base::Case(timer->C(), [](auto) {})});
      if (stopped) break;
      logger::Error("auto log upload triggered");
      LogUploadFunc fn;
      {
        std::lock_guard l(mu);
        fn = LogUploadConfig->logUploadFunc;
      }
      if (fn) {
        // The upload runs on its own routine, so a slow one delays neither the next round nor a
        // stop request. Its error is only logged, and the schedule carries on.
        utils::GoGuarded([fn] {
          auto r = fn();
          if (!r) logger::Errorf("logUploadFunc returned ERROR: {}", r.error());
        });
      }
      std::lock_guard l(mu);
      TimePoint t = base::Now();
      LogUploadConfig->LastTriggerTime = base::FormatTriggerTime(t);
      // The period is read again each round, so a changed DurationSec applies from here even
      // without a reset. With 3600 at 12:00:00, the next trigger is 13:00:00.
      wait = LogUploadConfig->DurationSec * base::Second;
      LogUploadConfig->NextTriggerTime = base::FormatTriggerTime(t + wait);
      logger::Errorf("Resetting AutoLogUpload Timer with duration {}", base::FormatDuration(wait));
      timer->Reset(wait);
    }
  });
  std::lock_guard l(mu);
  // With the channel gone, a later StopPeriodicLogUpload finds nothing to signal and returns.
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
  // The send is made after mu is released, because the loop needs mu to finish a round and get
  // back to receiving.
  if (stop) stop->Send(true);
}

// Starts the loop if it is not running, otherwise applies a pending reset, then waits for a
// limited time until the running flag is set.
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
        // The new period counts from now and drops the time already waited: with 3000 seconds left
        // and DurationSec now 600, the upload comes in 600 seconds.
        Duration period = u.DurationSec * base::Second;
        u.NextTriggerTime = base::FormatTriggerTime(base::Now() + period);
        logger::Errorf("Next Log Upload will be triggered after {} at [{}]", base::FormatDuration(period),
                       u.NextTriggerTime);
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
  // The steady clock keeps this limit unaffected by changes to the system time.
  auto deadline = std::chrono::steady_clock::now() + uploadStartLimit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (IsLogUploaderRunning()) {
      logger::Error("AutoLogUpload is in running state");
      return;
    }
    std::this_thread::sleep_for(uploadStartPoll);
  }
  // A timeout is only logged; the started routine is not cancelled and may still come up later.
  logger::Error("Timeout..AutoLogUpload routine is not in running state yet");
}

void LoggerConfig::DisableAutoLogUpload() {
  // The routine is stopped before the texts are emptied: a routine in the
  // middle of a round would otherwise write them again.
  if (IsLogUploaderRunning()) StopPeriodicLogUpload();
  std::lock_guard l(mu);
  LogUploadConfig->LastTriggerTime.clear();
  // With this text empty, the next start waits a full period instead of resuming the old schedule.
  LogUploadConfig->NextTriggerTime.clear();
}

}  // namespace logger
