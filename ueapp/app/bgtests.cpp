// The chain of background test loops over the test record's timers and stop
// signals, the geo and app runs, and the user's speed and latency tests.
#include "ueapp/app/bgtests.h"

#include <fmt/format.h>

#include "common/base/gofmt.h"
#include "common/utils/crash.h"
#include "common/utils/logger/log.h"
#include "ueapp/app/events.h"
#include "ueapp/app/server.h"
#include "ueapp/app/statewatch.h"
#include "ueapp/app/useraccess.h"
#include "ueapp/common/testtimers.h"
#include "common/base/timetext.h"
#include "ueapp/pingtest/pingtest.h"
#include "ueapp/speedtest/speedtest.h"

namespace app {

namespace {

constexpr base::Duration kMissedWait = base::Second * 10;
constexpr base::Duration kPduWait = base::Second * 10;

// Runs `fn` when the scope ends, also while a fault unwinds it.
template <typename F>
struct OnLeave {
  F fn;
  ~OnLeave() { fn(); }
};
template <typename F>
OnLeave(F) -> OnLeave<F>;

std::string Text(base::TimePoint t) { return base::FormatLocalTime(t, base::kTriggerTimeLayout); }

int64_t UnixSeconds(base::TimePoint t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Whole seconds from now to the saved trigger text; 0 when empty or unreadable.
int64_t Distance(const std::string& text, base::TimePoint now) {
  if (text.empty()) return 0;
  auto t = base::ParseLocalTime(text, base::kTriggerTimeLayout);
  if (!t) return 0;
  return std::chrono::duration_cast<std::chrono::seconds>(*t - now).count();
}

// Go's %v of the record: its saved fields.
std::string RecordText(const common::SpeedLatTestConfig& c) {
  return fmt::format("&{{{} {} {} {} {} {} {} {} {} {}}}", c.GeoLatencyTestInterval, c.AppLatencyTestInterval,
                     c.SpeedTestInterval, base::GoBool(c.AllowGeoLatencyTest), base::GoBool(c.AllowAppLatencyTest),
                     base::GoBool(c.AllowSpeedTest), c.AppLatLastTriggerTime, c.AppLatNextTriggerTime,
                     c.GeoLatLastTriggerTime, c.GeoLatNextTriggerTime);
}

void WriteUserConfig() {
  if (auto cfg = common::userConfig.Get()) {
    if (auto s = cfg->UpdateConfig(); !s) logger::Errorf("UpdateConfig failed..ERROR: {}", s.error());
  }
}

// Session work on the session's strand (SendDeregReq runs there).
void Deregister(const std::shared_ptr<UESess>& sess) {
  if (auto s = sess->SendDeregReq(); !s) logger::Errorf("SendDeregReq failed..ERROR: {}", s.error());
}

std::string Supi(UEUDPServer& srv) {
  if (!srv.UeConfig) return "";
  std::lock_guard l(srv.UeConfig->lock);
  return srv.UeConfig->Supi;
}

void PutUeEvent(UEUDPServer& srv, std::shared_ptr<UeEvent> ev) {
  if (srv.UeConfig && srv.UeConfig->UeEvtRecv) srv.UeConfig->UeEvtRecv->Send(std::move(ev));
}

// The geo or app wait of step 2: the interval, the saved time, or 10 s
// after a missed one.
base::Duration LoopWait(const char* kind, int64_t interval, const std::string& next, base::TimePoint now) {
  base::Duration wait = base::Second * interval;
  if (next.empty()) return wait;
  auto t = base::ParseLocalTime(next, base::kTriggerTimeLayout);
  if (!t) {
    logger::Errorf("Start{}LatencyTest: Failed to parse NextTriggerTimer ERROR: {}", kind, t.error());
    return wait;
  }
  logger::Infof("currentime[{}], Next{}LatTestTriggerTime[{}]", Text(now), kind, Text(*t));
  if (UnixSeconds(*t) > UnixSeconds(now)) return *t - now;
  logger::Infof("{}LatTestTrigger was missed, trying {}LatTest after {}", kind, kind,
                base::FormatDuration(kMissedWait));
  return kMissedWait;
}

}  // namespace

pingtest::PingTestConfig NewPingTestConfigFor(UEUDPServer& srv) {
  pingtest::PingTestConfig c = pingtest::NewPingTestConfig();
  c.WithUserInfo(GetUserInfo());
  if (srv.UeConfig) {
    std::lock_guard l(srv.UeConfig->lock);
    c.WithVpnServer(srv.UeConfig->IkeServer).WithIPv6(srv.UeConfig->IPv6Enabled);
  }
  auto sess = srv.GetDefUeSess();
  c.WithVpnConnected(sess && sess->IsStatePduEstablished());
  return c;
}

speedtest::SpeedTestConfig NewSpeedTestConfigFor(UEUDPServer& srv) {
  speedtest::SpeedTestConfig c = speedtest::NewSpeedTestConfig();
  c.WithUserInfo(GetUserInfo());
  if (srv.UeConfig) {
    std::lock_guard l(srv.UeConfig->lock);
    c.WithVpnServer(srv.UeConfig->IkeServer).WithIPv6(srv.UeConfig->IPv6Enabled);
  }
  auto sess = srv.GetDefUeSess();
  c.WithVpnConnected(sess && sess->IsStatePduEstablished());
  return c;
}

void UEUDPServer::StartBackgroundTests() {
  utils::Guarded(true, [&] {
    auto cfg = SpeedLatTestConfig;
    if (!cfg) return;
    const common::SpeedLatTestConfig saved(*cfg);
    const base::TimePoint now = base::Now();
    const int64_t geoDur = Distance(saved.GeoLatNextTriggerTime, now);
    const int64_t appDur = Distance(saved.AppLatNextTriggerTime, now);
    logger::Infof("StartBackgroundTests: geoDur: {}, appDur: {}", geoDur, appDur);
    if (saved.GeoLatNextTriggerTime.empty() && saved.AppLatNextTriggerTime.empty()) {
      logger::Info("StartBackgroundTests: First Timer Trigger");
    }
    auto self = this;
    if (appDur != 0 && geoDur > appDur) {
      if (saved.AllowAppLatencyTest) utils::GoGuarded([self] { self->StartAppLatencyTest(); });
      return;
    }
    if (saved.AllowGeoLatencyTest) utils::GoGuarded([self] { self->StartGeoLatencyTest(); });
  });
}

namespace {

using Record = common::SpeedLatTestConfig;

// What tells the geo and the app latency loops apart: their words in the log
// lines, their report, their fields, timer and stop signal in the record, the
// loop whose stop signal they raise when they fire, and the loop they hand on
// to once their test is under way.
struct LatencyKind {
  const char* name;       // "Start<name>LatencyTest", "Next<name>LatTestTriggerTime"
  const char* routine;    // "<routine> routine Stopped"
  const char* test;       // "Next <test> will be triggered", "Trying <test> in background"
  const char* completed;  // the line after the test's run
  const char* report;
  bool logRecord;  // the record's fields before the wait
  int64_t Record::*interval;
  std::string Record::*last;
  std::string Record::*next;
  common::StopSignal (Record::*makeStop)();
  void (Record::*closeOwnStop)(const common::StopSignal&);
  void (Record::*setTimer)(common::TestTimer);
  void (Record::*stopOwnTimer)(const common::TestTimer&);
  // The loop this one stops when it fires, while that one is allowed.
  bool Record::*otherAllowed;
  common::StopSignal (Record::*otherStop)();
  void (Record::*closeOtherStop)();
  // What follows the run, from the record as it was when the timer fired.
  void (*then)(UEUDPServer& srv, Record& cfg, const Record& fired, const common::StopSignal& stop);
};

const LatencyKind kGeoLatency = {
    "Geo", "GeoLatency", "GeoLatencyTest", "GeoLatency Test Completed", pingtest::GeoLatencyReport, true,
    &Record::GeoLatencyTestInterval, &Record::GeoLatLastTriggerTime, &Record::GeoLatNextTriggerTime,
    &Record::MakeGeoLatStopCh, &Record::CloseOwnGeoLatStopCh, &Record::SetGeoLatTimer, &Record::StopOwnGeoLatTimer,
    &Record::AllowSpeedTest, &Record::GetSpeedTestStopCh, &Record::CloseSpeedTestStopCh,
    [](UEUDPServer& srv, Record&, const Record& fired, const common::StopSignal&) {
      auto self = &srv;
      if (fired.AllowAppLatencyTest) utils::GoGuarded([self] { self->StartAppLatencyTest(); });
    }};

const LatencyKind kAppLatency = {
    "App", "AppLatency", "AppLatencyTest", "AppLatencyTest is Completed", pingtest::AppLatencyReport, false,
    &Record::AppLatencyTestInterval, &Record::AppLatLastTriggerTime, &Record::AppLatNextTriggerTime,
    &Record::MakeAppLatStopCh, &Record::CloseOwnAppLatStopCh, &Record::SetAppLatTimer, &Record::StopOwnAppLatTimer,
    &Record::AllowGeoLatencyTest, &Record::GetGeoLatStopCh, &Record::CloseGeoLatStopCh,
    [](UEUDPServer& srv, Record& cfg, const Record& fired, const common::StopSignal& stop) {
      auto self = &srv;
      if (fired.AllowSpeedTest) {
        cfg.SetSpeedTestTimer(base::Timer::New(base::Second * fired.SpeedTestInterval));
        utils::GoGuarded([self] { self->StartSpeedTest(); });
        return;
      }
      cfg.CloseOwnAppLatStopCh(stop);
      if (fired.AllowGeoLatencyTest) utils::GoGuarded([self] { self->StartGeoLatencyTest(); });
    }};

// One round of a latency loop: plan the next trigger, wait for it or the
// stop signal, start the test's run, move the trigger times on and hand on.
void RunLatencyLoop(UEUDPServer& srv, const LatencyKind& k) {
  auto cfg = srv.SpeedLatTestConfig;
  if (!cfg) return;
  common::StopSignal stop;
  common::TestTimer timer;
  OnLeave leave{[&] {
    ((*cfg).*k.stopOwnTimer)(timer);
    ((*cfg).*k.closeOwnStop)(stop);
    WriteUserConfig();
    logger::Infof("{} routine Stopped", k.routine);
  }};
  utils::Guarded(true, [&] {
    stop = ((*cfg).*k.makeStop)();
    const Record saved(*cfg);
    base::TimePoint now = base::Now();
    const base::Duration wait = LoopWait(k.name, saved.*k.interval, saved.*k.next, now);
    const std::string next = Text(now + wait);
    cfg->UpdateFields([&](Record& c) { c.*k.next = next; });
    timer = base::Timer::New(wait);
    ((*cfg).*k.setTimer)(timer);
    if (k.logRecord) logger::Infof("SpeedLatConfig: {}", RecordText(Record(*cfg)));
    logger::Infof("Next {} will be triggered after {} at [{}]", k.test, base::FormatDuration(wait), next);
    if (common::WaitTimerOrStop(timer, stop) == common::Woken::Stop) {
      logger::Infof("received stop: Stopping {} routine", k.routine);
      return;
    }
    const Record fired(*cfg);
    if (fired.*k.otherAllowed && ((*cfg).*k.otherStop)()) ((*cfg).*k.closeOtherStop)();
    logger::Infof("Trying {} in background", k.test);
    auto self = &srv;
    if (!Supi(srv).empty()) {
      utils::GoGuarded([self, &k] {
        pingtest::PingTestConfig c = NewPingTestConfigFor(*self);
        c.WithSendReport(true).WithCacheReport(false).WithReportType(k.report);
        if (auto r = c.TryPingTestWithNotify(); !r) {
          logger::Errorf("Start{}LatencyTest: TryPingTestWithNotify: {}", k.name, r.error());
        }
        logger::Info(k.completed);
      });
    } else {
      logger::Infof("SUPI is not set.. Skipping {}", k.test);
    }
    now = base::Now();
    cfg->UpdateFields([&](Record& c) {
      c.*k.last = Text(now);
      c.*k.next = Text(now + base::Second * 2 * (c.*k.interval));
    });
    k.then(srv, *cfg, fired, stop);
  });
}

}  // namespace

void UEUDPServer::StartGeoLatencyTest() { RunLatencyLoop(*this, kGeoLatency); }
void UEUDPServer::StartAppLatencyTest() { RunLatencyLoop(*this, kAppLatency); }

void UEUDPServer::StartSpeedTest() {
  auto cfg = SpeedLatTestConfig;
  if (!cfg) return;
  common::TestTimer timer = cfg->GetSpeedTestTimer();  // armed before this loop started
  OnLeave leave{[&] {
    logger::Info("Stopping SpeedTest routine");
    cfg->StopOwnSpeedTestTimer(timer);
    WriteUserConfig();
  }};
  utils::Guarded(true, [&] {
    const common::StopSignal stop = cfg->MakeSpeedTestStopCh();
    for (;;) {
      logger::Info("Waiting for SpeedTest Timer");
      if (common::WaitTimerOrStop(timer, stop) == common::Woken::Stop) {
        logger::Info("received stop: Stopping SpeedTest routine");
        return;
      }
      const common::SpeedLatTestConfig fired(*cfg);
      if (fired.AllowAppLatencyTest && cfg->GetAppLatStopCh()) cfg->CloseAppLatStopCh();
      logger::Info("Trying Speed Test now");
      speedtest::SpeedTestConfig c = NewSpeedTestConfigFor(*this);
      c.WithSendReport(true);
      // Each failed attempt is logged where it happens and the report carries
      // the outcome, so there is nothing more to do with it here.
      c.TrySpeedTest();
      auto self = this;
      if (fired.AllowGeoLatencyTest) utils::GoGuarded([self] { self->StartGeoLatencyTest(); });
    }
  });
}

void UEUDPServer::StartUserSpeedTest() {
  utils::Guarded(true, [&] {
    speedtest::SpeedTestConfig c = NewSpeedTestConfigFor(*this);
    c.WithSendReport(true);
    auto [json, err] = c.TrySpeedTest();
    if (err) logger::Errorf("SpeedTest failed..ERROR: {}", err);
  });
}

void UEUDPServer::StartPingTest() {
  utils::Guarded(true, [&] {
    logger::Info("Starting Ping Test");
    if (auto sess = GetDefUeSess(); sess && !sess->IsStateIdle()) {
      logger::Info("Sending PDU DeRegReq");
      Deregister(sess);
    }
    const std::string host = common::SmartServerAddr.Get();
    logger::Infof("Loading Best Connection[{}]", host);
    LoadIPSecConfig(host, Supi(*this), EdgeIdentity, {});

    base::Error err;
    pingtest::PingTestConfig first = NewPingTestConfigFor(*this);
    first.WithSendReport(false).WithCacheReport(true).WithReportType(pingtest::GeoLatencyReport);
    if (auto r = first.TryPingTest(); !r) {
      err = r.error();
    } else {
      StartRegisterSessionWithIKE();
      if (!WaitForState(GetDefUeSess(), PDU_ESTABLISHED, kPduWait)) {
        err = base::Errorf("VPN connect Timeout");
      } else {
        pingtest::PingTestConfig second = NewPingTestConfigFor(*this);
        second.WithSendReport(true).WithCacheReport(false).WithReportType(pingtest::GeoLatencyReport);
        if (auto r2 = second.TryPingTestWithNotify(); !r2) err = r2.error();
      }
    }
    if (auto sess = GetDefUeSess(); sess && !sess->IsStateIdle()) Deregister(sess);
    auto ev = std::make_shared<UeEvent>();
    if (err) {
      ev->EventName = String(GeoLatencyTestFailed);
      ev->Code = 408;
      ev->UserMsg = "geo latency test failed";
      ev->DevMsg = err.Text();
    } else {
      ev->EventName = String(GeoLatencyTestSuccess);
      ev->Code = 200;
      ev->UserMsg = "geo latency test success";
      ev->DevMsg = "geo latency test is done successfully";
    }
    ev->Data = "{}";
    PutUeEvent(*this, std::move(ev));
  });
}

}  // namespace app
