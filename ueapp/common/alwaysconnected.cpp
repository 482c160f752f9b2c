/*
 * Runs the loop that watches for a lost session and keeps the times by which reports and resets
 * are paced. One mutex guards the record: methods copy or change fields under it and release it
 * before writing the configuration, because that write locks the record again through to_json.
 * AlwaysConnectInit prepares the record and hands on its flag, after which EnableVPNCheck can
 * start Loop in a task. A cycle runs checkDisconnected, then the optional reconnect, then rearms
 * the timer. Loop and StopPeriodicVPNConnectCheck share a Run, whose two signals request the end
 * and confirm it.
 */
#include "ueapp/common/alwaysconnected.h"

#include <fmt/format.h>

#include "ueapp/common/jsonfields.h"

#include "common/base/gofmt.h"
#include "common/utils/crash.h"
#include "common/utils/logger/log.h"
#include "ueapp/common/cloud.h"
#include "ueapp/common/state.h"
#include "common/base/timetext.h"

namespace common {

namespace {

// Serves both as the shortest disconnection that is reported and as the shortest gap between two
// reports; kResetEvery plays the same double part for resets.
constexpr base::Duration kReportEvery = base::Minute * 30;
constexpr base::Duration kResetEvery = base::Hour * 24;
constexpr base::Duration kResetDelay = base::Second * 5;
constexpr int64_t kDefaultDurationSec = 180;

std::string NowText() { return base::FormatLocalTime(base::Now(), base::kWatchdogTimeLayout); }

// Writes the whole user configuration; never called with a record's lock held.
void WriteConfig() {
  auto uc = userConfig.Get();
  if (!uc) return;
  if (auto s = uc->UpdateConfig(); !s) logger::Errorf("UpdateConfig failed: {}", s.error());
}

}  // namespace

AlwaysConnectedConfig::AlwaysConnectedConfig(const AlwaysConnectedConfig& o)
    : std::enable_shared_from_this<AlwaysConnectedConfig>() {
  *this = o;
}

AlwaysConnectedConfig& AlwaysConnectedConfig::operator=(const AlwaysConnectedConfig& o) {
  if (this == &o) return *this;
  // Going through JSON leaves the mutex and run_ out of the copy, and the two records' locks are
  // never held together, so two opposite assignments cannot block each other.
  const base::Json saved = o;  // taken under o's lock
  std::lock_guard l(mu_);
  from_json(saved, *this);
  return *this;
}

// Takes the lock itself, so a caller that already holds this record's mutex would block on it.
void to_json(base::Json& j, const AlwaysConnectedConfig& c) {
  std::lock_guard l(c.mu_);
  WriteFields(j, c);
}

// Takes no lock, since operator= calls it with the mutex held. Other callers need a record that no
// other thread is using.
void from_json(const base::Json& j, AlwaysConnectedConfig& c) { ReadFields(j, c); }

void AlwaysConnectInit() {
  utils::Guarded(true, [] {
    logger::Info("AlwaysConnectInit");
    auto uc = userConfig.Get();
    if (!uc) return;
    auto cfg = uc->GetAlwaysConnectedConfig();
    if (!cfg) {
      cfg = std::make_shared<AlwaysConnectedConfig>();
      cfg->DurationSec = kDefaultDurationSec;
      cfg->VPNCheck = true;
      uc->SetAlwaysConnectedConfig(cfg);
    }
    // A saved Running may still be true from an earlier process. It has to be cleared first,
    // because EnableVPNCheck starts nothing while it is set.
    cfg->changeRunningState(false);
    // A readable saved time survives here, so a disconnection keeps its age across a restart:
    // saved 00:59 and started at 01:00, it counts as one minute old.
    cfg->UpdateDisconnectedSince();
    WriteConfig();
    bool flag = false;
    {
      std::lock_guard l(cfg->mu_);
      flag = cfg->AlwaysConnectedFlag;
    }
    uc->HandleAlwaysConnectedFlag(flag);
  });
}

// The flag only decides whether cycles ask for a reconnect; VPNCheck alone decides between
// starting and stopping. With VPNCheck off, even a true flag leads to DisableVPNCheck.
void AlwaysConnectedConfig::HandleAlwaysConnectedFlag(bool flag) {
  utils::Guarded(true, [&] {
    bool check = false;
    {
      std::lock_guard l(mu_);
      AlwaysConnectedFlag = flag;
      check = VPNCheck;
    }
    if (check) {
      EnableVPNCheck();
    } else {
      DisableVPNCheck();
    }
    WriteConfig();
  });
}

void AlwaysConnectedConfig::EnableVPNCheck() {
  utils::Guarded(true, [&] {
    std::shared_ptr<Run> run;
    {
      // Starting the loop and marking it running are one step.
      std::lock_guard l(mu_);
      VPNCheck = true;
      // Both must be clear: run_ is taken before Running is set when the loop is entered through
      // StartPeriodicVPNConnectCheck, and a loaded record can have Running set without a run.
      if (!Running && !run_) {
        Running = true;
        run = run_ = std::make_shared<Run>();
      }
    }
    if (run) {
      logger::Infof("VPNCheckRoutine's running state changed from {} to {}", false, true);
      // The task holds a share of the record so that it outlives the loop. This requires the
      // record to be owned by a shared_ptr.
      auto self = shared_from_this();
      utils::GoGuarded([self, run] { self->Loop(run); });
    }
    WriteConfig();
  });
}

void AlwaysConnectedConfig::DisableVPNCheck() {
  utils::Guarded(true, [&] {
    {
      std::lock_guard l(mu_);
      VPNCheck = false;
    }
    auto self = shared_from_this();
    // Stopping waits for the loop to end, so it gets its own task and the caller goes on; the loop
    // may still be running when this method returns.
    utils::GoGuarded([self] { self->StopPeriodicVPNConnectCheck(); });
    WriteConfig();
  });
}

void AlwaysConnectedConfig::StartPeriodicVPNConnectCheck() {
  std::shared_ptr<Run> run;
  {
    std::lock_guard l(mu_);
    if (run_) return;  // one loop at a time
    run = run_ = std::make_shared<Run>();
  }
  // Runs on the caller's thread and blocks it until the loop stops, unlike EnableVPNCheck.
  Loop(run);
}

void AlwaysConnectedConfig::Loop(const std::shared_ptr<Run>& run) {
  utils::Guarded(true, [&] {
    int64_t secs = 0;
    {
      std::lock_guard l(mu_);
      secs = DurationSec;
      run->timer = base::Timer::New(base::Second * secs);
    }
    logger::Infof("Starting PeriodicVPNConnectCheck routine every {}s", secs);
    for (;;) {
      // Changes, logs and writes something only if Running was false, so it costs little in later
      // cycles.
      changeRunningState(true);
      TestTimer timer;
      {
        std::lock_guard l(mu_);
        timer = run->timer;
      }
      if (WaitTimerOrStop(timer, run->stop) == Woken::Stop) return;
      checkDisconnected();
      WriteConfig();
      bool always = false;
      {
        std::lock_guard l(mu_);
        always = AlwaysConnectedFlag;
        secs = DurationSec;  // a changed value takes effect now
      }
      if (always) doAlwaysConnected();
      // Rearmed after the cycle's work, so the interval counts from the end of one cycle. A
      // DurationSec changed from 180 to 60 during a wait shortens the next wait, not the current
      // one.
      timer->Reset(base::Second * secs);
    }
  });
  // The end steps, also after a fault inside the loop.
  {
    std::lock_guard l(mu_);
    if (run->timer) run->timer->Stop();
    run->timer.reset();
    // Clears only its own run, so a different one stored there would stay.
    if (run_ == run) run_.reset();
  }
  changeRunningState(false);
  WriteConfig();
  logger::Info("PeriodicVPNConnectCheck stopped");
  // Raised last, so whoever waits in StopPeriodicVPNConnectCheck finds Running false and the
  // configuration write already attempted.
  run->ended->Close();
}

// Must not be called from the loop's own thread, which would then wait for itself to end.
void AlwaysConnectedConfig::StopPeriodicVPNConnectCheck() {
  utils::Guarded(true, [&] {
    std::shared_ptr<Run> run;
    {
      std::lock_guard l(mu_);
      if (!Running) return;
      // The local share keeps both signals alive after the loop has dropped run_.
      run = run_;
    }
    if (!run) return;
    logger::Info("Stopping PeriodicVPNConnectCheck routine");
    run->stop->Close();
    (void)run->ended->Recv();  // the loop has taken the signal and ended
  });
}

void AlwaysConnectedConfig::changeRunningState(bool state) {
  utils::Guarded(true, [&] {
    bool old = false;
    {
      std::lock_guard l(mu_);
      old = Running;
      Running = state;
    }
    if (old == state) return;
    logger::Infof("VPNCheckRoutine's running state changed from {} to {}", old, state);
    WriteConfig();
  });
}

void AlwaysConnectedConfig::UpdateConnectedSince() {
  utils::Guarded(true, [&] {
    const std::string now = NowText();
    std::string oldC, oldD;
    {
      std::lock_guard l(mu_);
      oldC = ConnectedSince;
      oldD = DisconnectedSince;
      ConnectedSince = now;
      DisconnectedSince.clear();
      // With both texts empty, the next disconnection is paced from its own start, as
      // checkDisconnected fills them from DisconnectedSince.
      LastServiceReset.clear();
      LastDisconnectReported.clear();
    }
    logger::Infof(
        "UpdateConnectedSince: Current ConnectedSince[{}], New ConnectedSince[{}], Current DisconnectedSince[{}], "
        "New DisconnectedSince[{}]",
        oldC, now, oldD, "");
    WriteConfig();
  });
}

void AlwaysConnectedConfig::UpdateDisconnectedSince() {
  utils::Guarded(true, [&] {
    const std::string now = NowText();
    std::string oldC, oldD, newD;
    {
      std::lock_guard l(mu_);
      oldC = ConnectedSince;
      oldD = DisconnectedSince;
      ConnectedSince.clear();
      // An existing time is kept so that repeated calls during one disconnection do not restart
      // its age.
      if (DisconnectedSince.empty()) {
        DisconnectedSince = now;
      } else if (auto t = base::ParseLocalTime(DisconnectedSince, base::kWatchdogTimeLayout); !t) {
        logger::Errorf("UpdateDisconnectedSince: Parsing of DisconnectedSince time Failed..ERROR: {}", t.error());
        DisconnectedSince = now;
      }
      newD = DisconnectedSince;
    }
    logger::Infof(
        "UpdateDisconnectedSince: Current ConnectedSince[{}], New ConnectedSince[{}], Current DisconnectedSince[{}], "
        "New DisconnectedSince[{}]",
        oldC, "", oldD, newD);
    WriteConfig();
  });
}

void AlwaysConnectedConfig::SetText(std::string AlwaysConnectedConfig::*field, const std::string& text) {
  utils::Guarded(true, [&] {
    {
      std::lock_guard l(mu_);
      // Stored unparsed; checkDisconnected replaces an unreadable text with the current time when
      // it comes to use it.
      this->*field = text;
    }
    WriteConfig();
  });
}

void AlwaysConnectedConfig::UpdateLastServiceReset(const std::string& text) {
  SetText(&AlwaysConnectedConfig::LastServiceReset, text);
}

void AlwaysConnectedConfig::UpdateLastDisconnectReported(const std::string& text) {
  SetText(&AlwaysConnectedConfig::LastDisconnectReported, text);
}

void AlwaysConnectedConfig::doAlwaysConnected() {
  utils::Guarded(true, [&] {
    // Asked whether or not the session is connected; the hook gets no state, only the reason text.
    if (auto reconnect = tryReconnect.Get()) reconnect("AlwaysConnected");
  });
}

void AlwaysConnectedConfig::checkDisconnected() {
  utils::Guarded(true, [&] {
    auto uc = userConfig.Get();
    std::string ds, cs;
    {
      std::lock_guard l(mu_);
      ds = DisconnectedSince;
      cs = ConnectedSince;
    }
    logger::Infof("checkDisconnected: disconnectedSince[{}] connectedSince[{}]", ds, cs);
    if (!uc || uc->IsVPNConnected()) return;
    // With both times empty there is nothing to measure from. With only ConnectedSince set, this
    // cycle records the loss and a later one can report it.
    if (ds.empty()) {
      if (!cs.empty()) UpdateDisconnectedSince();  // gone without the core noticing
      return;
    }
    auto since = base::ParseLocalTime(ds, base::kWatchdogTimeLayout);
    if (!since) {
      logger::Errorf("Failed to parse DisconnectedSince time..ERROR: {}", since.error());
      // The unreadable text stays, so no report is made until UpdateDisconnectedSince or a new
      // connection replaces it.
      return;
    }
    // The hooks are asked before the lock is taken: they may take the core's lock.
    const std::string service = uc->GetServiceName();
    const std::string server = uc->GetTalvoServer();
    const base::TimePoint now = base::Now();
    const std::string nowText = base::FormatLocalTime(now, base::kWatchdogTimeLayout);

    bool report = false, reset = false, admin = false;
    std::string msg;
    {
      std::lock_guard l(mu_);
      // Starting both marks at the disconnection makes the first report depend on its age alone.
      if (LastDisconnectReported.empty()) LastDisconnectReported = ds;
      if (LastServiceReset.empty()) LastServiceReset = ds;
      auto lastReport = base::ParseLocalTime(LastDisconnectReported, base::kWatchdogTimeLayout);
      if (!lastReport) {
        logger::Errorf("Failed to parse lastDisconnectReported..ERROR: {}", lastReport.error());
        LastDisconnectReported = nowText;
        // Counts as reported just now, so the age is zero and the next report is at least 30
        // minutes away.
        lastReport = now;
      }
      auto lastReset = base::ParseLocalTime(LastServiceReset, base::kWatchdogTimeLayout);
      if (!lastReset) {
        logger::Errorf("Failed to parse lastServiceReset..ERROR: {}", lastReset.error());
        LastServiceReset = nowText;
        lastReset = now;
      }
      const base::Duration disconnected = now - *since;
      const base::Duration reportAge = now - *lastReport;
      const base::Duration resetAge = now - *lastReset;
      logger::Infof(
          "disconnectedSinceDur[{}], lastDisconnectReportDur[{}], lastServiceResetDur[{}], reportDisconnectedFlag[{}]",
          base::FormatDuration(disconnected), base::FormatDuration(reportAge), base::FormatDuration(resetAge), true);
      // Disconnected since 00:59 with a cycle every 3 minutes: 01:27 is 28 minutes, no report;
      // 01:30 is 31, report; 01:33 has a report age of 3, none; 02:00 has 30, second report.
      if (disconnected >= kReportEvery && reportAge >= kReportEvery) {
        report = true;
        LastDisconnectReported = nowText;
        // The division drops the remainder: 31 minutes gives 30m0s and 61 minutes gives 1h0m0s.
        const base::Duration whole = (disconnected / kReportEvery) * kReportEvery;
        msg = fmt::format("Service[{}] Found in Disconnected State(since [{}]) for more than {}", service,
                          DisconnectedSince, base::FormatDuration(whole));
        admin = AdminDisconnect;
        // Checked only in a cycle that reports, so a reset that falls due between two reports
        // waits for the next one.
        if (disconnected >= kResetEvery && resetAge >= kResetEvery) {
          reset = true;
          // Stored before the reset runs, so a failed or skipped reset also uses up the 24 hours.
          LastServiceReset = nowText;
        }
      }
    }
    if (!report) return;
    logger::Infof("currentTime[{}], msg: {}", nowText, msg);
    auto uploader = uc->GetLogUploaderFunc();
    // Upload, event and reset run in tasks of their own with copies of what they need, so the
    // cycle does not wait for them.
    utils::GoGuarded([uploader] {
      // A missing uploader becomes a failed status and is logged like a failed upload.
      base::Status s = uploader ? uploader() : base::Failf("log uploader is not set");
      if (s) {
        logger::Infof("checkDisconnected: uploading logs ERROR: {}", "<nil>");
      } else {
        logger::Errorf("checkDisconnected: uploading logs ERROR: {}", s.error());
      }
    });
    ClientEvent ev;
    ev.ProcType = "UeEvent";
    ev.Result = "Success";
    ev.Reason = "Service in Disconnected State";
    ev.TaledgeName = server;
    ev.AddlInfo = {{"msg", msg}, {"adminDisconnect", admin}, {"clntversion", Version.Get()}};
    utils::GoGuarded([ev] { base::IgnoreError(LogEventToRemote(ev), "a report to the cloud is best effort"); });
    if (!reset) return;
    auto resetFn = uc->GetServiceResetFunc();
    utils::GoGuarded([resetFn] {
      logger::Infof("Resetting Service after delay[{}], to recover from any service connect issues",
                    base::FormatDuration(kResetDelay));
      // Sleeps in this task only, so the loop's timer keeps its pace during the delay.
      base::Sleep(kResetDelay);
      if (!resetFn) {
        logger::Info("Service Reset function is not set..skipping service reset");
        return;
      }
      if (auto s = resetFn(); !s) logger::Errorf("Service Reset ERROR: {}", s.error());
    });
  });
}

}  // namespace common
