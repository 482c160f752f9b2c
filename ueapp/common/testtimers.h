// The background tests' record: switches, intervals and trigger times (saved
// with the user configuration under "speed_lat_test_config") and, only in the
// running process, each test's one-shot timer and stop signal.
//
//   auto cfg = userConfig.Get()->GetSpeedLatTestConfig();
//   cfg->MakeGeoLatStopCh();
//   cfg->SetGeoLatTimer(base::Timer::New(base::Second * cfg->GeoLatencyTestInterval));
//   if (WaitTimerOrStop(cfg->GetGeoLatTimer(), cfg->GetGeoLatStopCh()) == Woken::Stop) ...
//   cfg->StopGeoLatTest();   // from another task: ends that wait
//
// The operations are short, run under one lock and never block; a wait is made
// on what the getters returned, without the lock.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "common/base/chan.h"
#include "common/base/clock.h"
#include "common/base/json.h"

namespace common {

// Raised by closing it: every waiter wakes, and a wait that starts later
// completes at once. Nothing is ever sent on it.
using StopSignal = std::shared_ptr<base::Chan<bool>>;
using TestTimer = std::shared_ptr<base::Timer>;

enum class Woken { Timer, Stop };
// Waits until `timer` fires or `stop` is raised. An absent timer or signal is
// never ready.
Woken WaitTimerOrStop(const TestTimer& timer, const StopSignal& stop);

struct SpeedLatTestConfig {
  int64_t GeoLatencyTestInterval = 0;  // seconds
  int64_t AppLatencyTestInterval = 0;
  int64_t SpeedTestInterval = 0;
  bool AllowGeoLatencyTest = false;
  bool AllowAppLatencyTest = false;
  bool AllowSpeedTest = false;
  std::string AppLatLastTriggerTime;  // kTriggerTimeLayout; "" never / not planned
  std::string AppLatNextTriggerTime;
  std::string GeoLatLastTriggerTime;
  std::string GeoLatNextTriggerTime;

  SpeedLatTestConfig() = default;
  // A copy holds the saved fields only: timers and stop signals belong to the
  // record that armed them.
  SpeedLatTestConfig(const SpeedLatTestConfig& o);
  SpeedLatTestConfig& operator=(const SpeedLatTestConfig& o);

  // Get returns the stored timer or none; Set stores one (a timer stored
  // before is dropped, not stopped); Stop stops the stored one and clears it.
  // StopOwn is for the loop that armed `mine`, as it ends: it stops `mine` and
  // clears it when it is still the stored one, in one step, so it never stops
  // a timer that a later loop stored meanwhile.
  TestTimer GetSpeedTestTimer();
  void SetSpeedTestTimer(TestTimer t);
  void StopSpeedTestTimer();
  void StopOwnSpeedTestTimer(const TestTimer& mine);
  TestTimer GetGeoLatTimer();
  void SetGeoLatTimer(TestTimer t);
  void StopGeoLatTimer();
  void StopOwnGeoLatTimer(const TestTimer& mine);
  TestTimer GetAppLatTimer();
  void SetAppLatTimer(TestTimer t);
  void StopAppLatTimer();
  void StopOwnAppLatTimer(const TestTimer& mine);

  // Get returns the stored stop signal or none; Make stores a new, unraised
  // one (one stored before is dropped, not raised) and returns it, so the
  // loop that made it waits on its own even when another task makes or raises
  // one right after; Close raises the stored one and clears it; the stop-test
  // operation does the same as Close. CloseOwn raises and clears `mine` only
  // while it is the stored one.
  StopSignal GetSpeedTestStopCh();
  StopSignal MakeSpeedTestStopCh();
  void CloseSpeedTestStopCh();
  void CloseOwnSpeedTestStopCh(const StopSignal& mine);
  void StopSpeedTest();
  StopSignal GetGeoLatStopCh();
  StopSignal MakeGeoLatStopCh();
  void CloseGeoLatStopCh();
  void CloseOwnGeoLatStopCh(const StopSignal& mine);
  void StopGeoLatTest();
  StopSignal GetAppLatStopCh();
  StopSignal MakeAppLatStopCh();
  void CloseAppLatStopCh();
  void CloseOwnAppLatStopCh(const StopSignal& mine);
  void StopAppLatTest();

  // Changes saved fields under the record's lock; `f` gets the record and
  // calls none of its operations.
  template <typename F>
  void UpdateFields(F&& f) {
    std::lock_guard l(mu_);
    f(*this);
  }

  // The saved fields, each key listed once for writing and reading.
  template <typename V, typename R>
  static void Fields(V& f, R& c) {
    f("geo_lat_test_interval", c.GeoLatencyTestInterval);
    f("app_lat_test_interval", c.AppLatencyTestInterval);
    f("speed_test_interval", c.SpeedTestInterval);
    f("allow_geo_lat_test", c.AllowGeoLatencyTest);
    f("allow_app_lat_test", c.AllowAppLatencyTest);
    f("allow_speed_test", c.AllowSpeedTest);
    f("app_lat_last_trigger", c.AppLatLastTriggerTime);
    f("app_lat_next_trigger", c.AppLatNextTriggerTime);
    f("geo_lat_last_trigger", c.GeoLatLastTriggerTime);
    f("geo_lat_next_trigger", c.GeoLatNextTriggerTime);
  }

 private:
  struct Test {
    TestTimer timer;
    StopSignal stop;
  };
  TestTimer GetTimer(Test& t);
  void SetTimer(Test& t, TestTimer timer);
  void StopTimer(Test& t);
  void StopOwnTimer(Test& t, const TestTimer& mine);
  StopSignal GetStop(Test& t);
  StopSignal MakeStop(Test& t);
  void CloseStop(Test& t);
  void CloseOwnStop(Test& t, const StopSignal& mine);

  mutable std::mutex mu_;
  Test speed_, geo_, app_;

  friend void to_json(base::Json& j, const SpeedLatTestConfig& c);
};

// Every key is written, zero values included; a missing key leaves its field.
void to_json(base::Json& j, const SpeedLatTestConfig& c);
void from_json(const base::Json& j, SpeedLatTestConfig& c);

}  // namespace common
