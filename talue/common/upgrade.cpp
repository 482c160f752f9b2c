/*
 * Keeps the upgrade record of the process and drives a background task that wakes on a timer,
 * notes the trigger and arms itself again. New settings enter through HandleUpgradeConfig, which
 * changes the fields and calls Init; Init starts, re-arms or stops the task depending on the
 * version check. Callers and task share the fields under mu_, signal through stopChan and the
 * timer, and confirm a finished stop through stopped_. The mutex is not recursive, so methods
 * release it before they call one that locks. The next trigger time is saved with the record, so a
 * restart continues the old schedule.
 */
#include "talue/common/upgrade.h"

#include <chrono>
#include <cmath>
#include <map>
#include <thread>
#include <vector>

#include "common/base/gofmt.h"
#include "common/base/timetext.h"
#include "common/utils/crash.h"
#include "common/utils/logger/log.h"
#include "common/utils/logger/logger.h"
#include "talue/common/hooks.h"
#include "ueapp/common/cloud.h"
#include "ueapp/common/state.h"

namespace tcommon {

namespace {

constexpr int64_t kDefaultDurationSec = 86400;

std::mutex g_inst_mu;
std::shared_ptr<UpgradeConfig> g_inst;

std::string TriggerText(base::TimePoint t) { return base::FormatTriggerTime(t); }

base::Duration Secs(int64_t s) { return base::Second * s; }

// %v of a decoded JSON value as Go prints a map[string]interface{}: keys
// sorted, "map[k:v ...]", lists "[a b]", texts bare.
std::string GoValue(const base::Json& v) {
  if (v.is_object()) {
    std::map<std::string, std::string> sorted;
    for (auto& [k, x] : v.items()) sorted[k] = GoValue(x);
    std::string out = "map[";
    bool first = true;
    for (auto& [k, x] : sorted) {
      if (!first) out += ' ';
      first = false;
      out += k + ":" + x;
    }
    return out + "]";
  }
  if (v.is_array()) {
    std::vector<std::string> items;
    for (auto& x : v) items.push_back(GoValue(x));
    return base::GoList(items);
  }
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "<nil>";
  return v.dump();
}

}  // namespace

std::string String(UpgradeStatus s) {
  switch (s) {
    case UpgradeStatus::None: return "None";
    case UpgradeStatus::InProgress: return "InProgress";
    case UpgradeStatus::Done: return "Done";
  }
  return "";
}

base::Status doUpgrade() { return base::Ok(); }
void disableUpgradeService() {}

std::shared_ptr<UpgradeConfig> GetUpgradeConfigInstance() {
  std::lock_guard lk(g_inst_mu);
  if (!g_inst) {
    g_inst = std::make_shared<UpgradeConfig>();
    g_inst->WithUpgradeFunc(doUpgrade);
  }
  return g_inst;
}

std::shared_ptr<UpgradeConfig> SetUpgradeConfigInstance(std::shared_ptr<UpgradeConfig> saved) {
  std::lock_guard lk(g_inst_mu);
  // A saved record is taken only while no instance exists. Otherwise it is dropped and the current
  // one returned, so the caller must go on with the result and not with its argument.
  if (!g_inst && saved) {
    g_inst = std::move(saved);
    g_inst->WithUpgradeFunc(doUpgrade);
  }
  if (!g_inst) {
    g_inst = std::make_shared<UpgradeConfig>();
    g_inst->WithUpgradeFunc(doUpgrade);
  }
  return g_inst;
}

void ResetUpgradeConfigInstanceForTest() {
  std::lock_guard lk(g_inst_mu);
  g_inst.reset();
}

UpgradeConfig& UpgradeConfig::WithVersionCheck(bool on) {
  std::lock_guard lk(mu_);
  VersionCheck = on;
  return *this;
}

// The caller holds mu_. Only the change from on to off puts the period back to 86400 seconds: with
// auto on and 7200 set, off gives 86400, while a second off keeps a period set in between.
void UpgradeConfig::WithAutoUpgradeLocked(bool on) {
  if (Auto && !on) DurationSec = kDefaultDurationSec;
  Auto = on;
}

UpgradeConfig& UpgradeConfig::WithAutoUpgrade(bool on) {
  std::lock_guard lk(mu_);
  WithAutoUpgradeLocked(on);
  return *this;
}

// The caller holds mu_. Zero, negative and unchanged values return early, so resetTimer is raised
// only by a real change; EnablePeriodicUpgrade later consumes the flag to re-arm a running task.
void UpgradeConfig::WithUpgradeDurationSecLocked(int64_t seconds) {
  if (seconds <= 0 || seconds == DurationSec) return;
  logger::Infof("Upgrade Timer reset required, current[{}], new[{}]", DurationSec, seconds);
  DurationSec = seconds;
  resetTimer = true;
}

UpgradeConfig& UpgradeConfig::WithUpgradeDurationSec(int64_t seconds) {
  std::lock_guard lk(mu_);
  WithUpgradeDurationSecLocked(seconds);
  return *this;
}

UpgradeConfig& UpgradeConfig::WithUpgradeFunc(UpgradeFunc f) {
  std::lock_guard lk(mu_);
  upgradeFunc = std::move(f);
  return *this;
}

void UpgradeConfig::Init() {
  utils::Guarded(true, [&] {
    bool check;
    {
      std::lock_guard lk(mu_);
      check = VersionCheck;
    }
    if (check) {
      std::string installed;
      bool upgraded = false;
      {
        std::lock_guard lk(mu_);
        // The status is part of the saved record, so an InProgress stored before a restart is seen
        // here. Turning it to Done under the same lock lets just one Init call send the success
        // event.
        if (Status == UpgradeStatus::InProgress) {
          Status = UpgradeStatus::Done;
          upgraded = true;
          installed = Installed;
        }
      }
      if (upgraded) {
        std::string server;
        if (auto uc = common::userConfig.Get()) server = uc->GetTalvoServer();
        std::string reason = fmt::format("Service[{}] Upgraded to {}", ServiceName.Get(), installed);
        // Sent from a task of its own so that Init does not wait for the cloud; the texts are
        // captured by value because Init may have returned by then.
        utils::GoGuarded([server, reason] {
          common::ClientEvent ev;
          ev.TaledgeName = server;
          ev.ProcType = "UeEvent";
          ev.Result = "Success";
          ev.Reason = reason;
          base::IgnoreError(common::LogEventToRemote(ev), "a report to the cloud is best effort");
        });
      }
      EnablePeriodicUpgrade();
    } else {
      DisablePeriodicUpgrade();
    }
    std::string version = common::Version.Get();
    std::lock_guard lk(mu_);
    // An installed version that is part of the running one stays: 0.12 is found in v0.12.89 and
    // kept, while 1.0 or an empty text is replaced by 0.12.89, the running version without its v.
    if (Installed.empty() || version.find(Installed) == std::string::npos) {
      std::string v;
      for (char c : version)
        if (c != 'v') v += c;
      Installed = v;
    }
  });
}

base::Result<std::string> UpgradeConfig::ToJSONSlice() {
  std::lock_guard lk(mu_);
  base::Json inner = base::Json::object();
  inner["auto"] = Auto;
  inner["candidate"] = Candidate;
  inner["duration"] = DurationSec;
  inner["installed"] = Installed;
  inner["last_trigger"] = LastUpgradeTriggerTime;
  inner["next_trigger"] = NextUpgradeTriggerTime;
  inner["running"] = running;
  base::Json j = base::Json::object();
  j["upgrade_config"] = inner;
  return j.dump();
}

// A null map changes and writes nothing. Otherwise a bad value is remembered instead of returned
// at once, so the configuration is still written and the caller gets the last error found. A valid
// duration takes effect even if "instant" was refused.
base::Status UpgradeConfig::HandleUpgradeConfig(const base::Json* settings) {
  if (!settings || settings->is_null()) return base::Ok();
  base::Error err;
  if (const base::Json* v = base::FindKey(*settings, "instant"); v && !v->is_null()) {
    if (!v->is_boolean()) err = base::Error::New("parsing failed: \"instant\" coversion to bool failed");
  }
  if (const base::Json* v = base::FindKey(*settings, "duration"); v && !v->is_null()) {
    // Fractions are cut toward zero, so 3600.9 becomes 3600; the setter then ignores a result of
    // zero or less.
    if (v->is_number_float()) {
      WithUpgradeDurationSec(static_cast<int64_t>(std::trunc(v->get<double>())));
    } else if (v->is_number_integer()) {
      WithUpgradeDurationSec(v->get<int64_t>());
    } else {
      err = base::Error::New("parsing failed: coversion to float64 failed");
    }
  }
  // Auto is applied after the duration, and turning it from on to off sets 86400 seconds whatever
  // duration the same map carried. After an error auto stays as it was and Init does not run.
  if (!err) {
    if (const base::Json* v = base::FindKey(*settings, "auto"); v && !v->is_null()) {
      if (v->is_boolean())
        WithAutoUpgrade(v->get<bool>());
      else
        err = base::Error::New("parsing failed: \"auto\" coversion to bool failed");
    }
    if (!err) Init();
  }
  // Runs with mu_ free, because the user configuration's writer encodes this record through
  // ToJson, which takes mu_.
  base::IgnoreError(updateConf(), "the settings writer logs its own failure");
  if (err) return base::Fail(err);
  return base::Ok();
}

void UpgradeConfig::HandleUpgradeConfigTOps(const base::Json* settings) {
  utils::Guarded(true, [&] {
    logger::Infof("HandleUpgradeConfigTOps: {}", settings ? GoValue(*settings) : std::string("map[]"));
    auto st = HandleUpgradeConfig(settings);
    logger::Infof("HandleUpgradeConfigTOps: ERROR: {}", base::ErrOf(st));
  });
}

// Starts the task if it is not running, or re-arms its timer if the period has changed; otherwise
// a running task is left alone. A start blocks until the task reports running or startLimit, 10
// seconds by default, has passed.
void UpgradeConfig::EnablePeriodicUpgrade() {
  utils::Guarded(true, [&] {
    bool was_running;
    int64_t period = 0;
    bool reset = false;
    {
      std::lock_guard lk(mu_);
      was_running = running;
      if (running && resetTimer) {
        reset = true;
        period = DurationSec;
        resetTimer = false;
      }
    }
    if (!was_running) {
      // The task holds its own shared pointer, so the record lives as long as the task does.
      auto self = shared_from_this();
      utils::GoGuarded([self] { self->StartPeriodicUpgrade(); });
      logger::Info("Waiting for AutoUpgrade routine to be in running state");
      // Measured on the steady clock and not on base::Now, so a test's manual clock that stands
      // still cannot stretch the wait.
      auto end = std::chrono::steady_clock::now() + startLimit;
      while (!IsRunning()) {
        if (std::chrono::steady_clock::now() >= end) {
          logger::Info("Timeout..AutoUpgrade routine is not in running state yet");
          return;
        }
        std::this_thread::sleep_for(std::min(startPoll, std::chrono::milliseconds(50)));
      }
      logger::Info("AutoUpgrade routine is in running state");
    } else if (reset) {
      resetUpgradeTimer(period);
    }
  });
}

void UpgradeConfig::DisablePeriodicUpgrade() {
  utils::Guarded(true, [&] {
    bool was_running;
    {
      std::lock_guard lk(mu_);
      // Cleared before the stop, so that a later start finds no stored trigger and waits a full
      // period.
      NextUpgradeTriggerTime.clear();
      LastUpgradeTriggerTime.clear();
      was_running = running;
    }
    if (was_running) StopPeriodicUpgrade();
    disableUpgradeService();
  });
}

// Returns after the task has cleared its state, or at once when there is no channel. mu_ must be
// free during Send, since the task takes it on its way to the Select that receives the value. The
// task itself must not call this, as it would wait for itself.
void UpgradeConfig::StopPeriodicUpgrade() {
  utils::Guarded(true, [&] {
    logger::Info("Stopping Periodic Upgrader routine");
    std::shared_ptr<base::Chan<bool>> ch;
    {
      std::lock_guard lk(mu_);
      ch = stopChan;
    }
    if (!ch) return;
    ch->Send(true);  // returns once the task has taken it
    // ... and the task has cleared its state.
    std::unique_lock lk(mu_);
    // Compared with the old channel and not with null, so the wait also ends if a new task has
    // already stored its own.
    stopped_.wait(lk, [&] { return stopChan != ch; });
  });
}

void UpgradeConfig::resetUpgradeTimer(int64_t seconds) {
  utils::Guarded(true, [&] {
    std::shared_ptr<base::Timer> t;
    {
      std::lock_guard lk(mu_);
      t = timer;
    }
    if (t) {
      logger::Infof("Resetting upgrade duration to {}s", seconds);
      // The new time is stored before the timer is reset: if the timer fired first, the task's
      // later trigger time would be overwritten with this one.
      std::string next = TriggerText(base::Now() + Secs(seconds));
      {
        std::lock_guard lk(mu_);
        NextUpgradeTriggerTime = next;
      }
      logger::Infof("Next Upgrade will be triggered after {} at [{}]", base::FormatDuration(Secs(seconds)), next);
      t->Reset(Secs(seconds));
      return;
    }
    logger::Info("Periodic Upgrade Timer found nil, restarting upgrader routine");
    StopPeriodicUpgrade();
    auto self = shared_from_this();
    utils::GoGuarded([self] { self->StartPeriodicUpgrade(); });
  });
}

void UpgradeConfig::StartPeriodicUpgrade() {
  utils::Guarded(true, [&] {
    auto stop = std::make_shared<base::Chan<bool>>();
    base::Duration first;
    std::string stored;
    {
      std::lock_guard lk(mu_);
      stopChan = stop;
      first = Secs(DurationSec);
      stored = NextUpgradeTriggerTime;
    }
    auto now = base::Now();
    if (!stored.empty()) {
      auto t = base::ParseTriggerTime(stored);
      if (!t) {
        logger::Errorf("StartPeriodicUpgrade: Failed to parse NextUpgradeTriggerTimer ERROR: {}", t.error());
      } else {
        logger::Infof("currentime[{}], NextUpgradeTriggerTime[{}]", TriggerText(now), stored);
        // Whole seconds decide, so a trigger less than a second ahead counts as missed. With a
        // period of 3600, a stored time 30 minutes ahead gives a first wait of about 1800 seconds,
        // and one an hour past gives 10.
        auto ahead = std::chrono::duration_cast<std::chrono::seconds>(*t - now);
        if (ahead.count() > 0) {
          first = *t - now;
        } else {
          first = base::Second * 10;
          logger::Infof("auto upgrade trigger was missed, trying upgrade after {}", base::FormatDuration(first));
        }
      }
    } else {
      logger::Infof("Starting Periodic Upgrade routine every {}", base::FormatDuration(first));
    }
    auto tm = base::Timer::New(first);
    {
      std::lock_guard lk(mu_);
      NextUpgradeTriggerTime = TriggerText(now + first);
      timer = tm;
    }
    for (;;) {
      std::string next;
      base::Duration period;
      {
        std::lock_guard lk(mu_);
        next = NextUpgradeTriggerTime;
        period = Secs(DurationSec);
        // Set only after stopChan and timer are in place, so a caller that sees IsRunning true can
        // stop or re-arm the task.
        running = true;
      }
      logger::Infof("Next Upgrade will be triggered after {} at [{}]", base::FormatDuration(period), next);
      bool stopped = false;
      base::Select({base::Case(*stop, [&](auto) { stopped = true; }), base::Case(tm->C(), [](auto) {})});
      if (stopped) {
        tm->Stop();
        {
          // Cleared under the lock before the notify, since StopPeriodicUpgrade checks stopChan
          // under mu_ and returns as soon as it differs from the channel it used.
          std::lock_guard lk(mu_);
          stopChan.reset();
          timer.reset();
          running = false;
        }
        stopped_.notify_all();
        logger::Info("Periodic Upgrader routine stopped");
        return;
      }
      logger::Info("auto upgrade triggered");
      std::string installed;
      {
        std::lock_guard lk(mu_);
        installed = Installed;
        instantUpgrade = false;
        auto t = base::Now();
        LastUpgradeTriggerTime = TriggerText(t);
        NextUpgradeTriggerTime = TriggerText(t + period);
      }
      utils::GoGuarded(
          [installed] { logger::Infof("No new version available. Latest version[{}] is installed", installed); });
      logger::Infof("Resetting AutoUpgrade Timer with duration {}", base::FormatDuration(period));
      tm->Reset(period);
    }
  });
}

// Holds the settings, versions, status and trigger times. The channel, the timer and flags such as
// running belong to the live task and are not saved, so a loaded record starts as not running.
base::Json UpgradeConfig::ToJson() {
  std::lock_guard lk(mu_);
  base::Json j = base::Json::object();
  j["version_check"] = VersionCheck;
  j["auto"] = Auto;
  j["duration_sec"] = DurationSec;
  j["installed"] = Installed;
  j["candidate"] = Candidate;
  j["status"] = static_cast<uint32_t>(Status);
  j["next_upgrade_trigger"] = NextUpgradeTriggerTime;
  j["last_upgrade_trigger"] = LastUpgradeTriggerTime;
  return j;
}

// Starts from the default fields, so a missing key keeps its default and a value that is no object
// gives a plain default record. No lock is needed, as nobody else has the record yet.
std::shared_ptr<UpgradeConfig> UpgradeConfig::FromJson(const base::Json& j) {
  auto u = std::make_shared<UpgradeConfig>();
  if (!j.is_object()) return u;
  base::ReadKey(j, "version_check", u->VersionCheck);
  base::ReadKey(j, "auto", u->Auto);
  base::ReadKey(j, "duration_sec", u->DurationSec);
  base::ReadKey(j, "installed", u->Installed);
  base::ReadKey(j, "candidate", u->Candidate);
  uint8_t st = 0;
  if (base::ReadKey(j, "status", st)) u->Status = static_cast<UpgradeStatus>(st);
  base::ReadKey(j, "next_upgrade_trigger", u->NextUpgradeTriggerTime);
  base::ReadKey(j, "last_upgrade_trigger", u->LastUpgradeTriggerTime);
  return u;
}

bool UpgradeConfig::IsRunning() {
  std::lock_guard lk(mu_);
  return running;
}
int64_t UpgradeConfig::GetDurationSec() {
  std::lock_guard lk(mu_);
  return DurationSec;
}
bool UpgradeConfig::GetAuto() {
  std::lock_guard lk(mu_);
  return Auto;
}
bool UpgradeConfig::GetVersionCheck() {
  std::lock_guard lk(mu_);
  return VersionCheck;
}
std::string UpgradeConfig::GetInstalled() {
  std::lock_guard lk(mu_);
  return Installed;
}
UpgradeStatus UpgradeConfig::GetStatus() {
  std::lock_guard lk(mu_);
  return Status;
}
std::string UpgradeConfig::GetNextTrigger() {
  std::lock_guard lk(mu_);
  return NextUpgradeTriggerTime;
}
std::string UpgradeConfig::GetLastTrigger() {
  std::lock_guard lk(mu_);
  return LastUpgradeTriggerTime;
}
void UpgradeConfig::SetInstalledForTest(const std::string& v) {
  std::lock_guard lk(mu_);
  Installed = v;
}
void UpgradeConfig::SetStatusForTest(UpgradeStatus s) {
  std::lock_guard lk(mu_);
  Status = s;
}
void UpgradeConfig::SetNextTriggerForTest(const std::string& v) {
  std::lock_guard lk(mu_);
  NextUpgradeTriggerTime = v;
}

}  // namespace tcommon
