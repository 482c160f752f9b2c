#include "ueapp/common/testtimers.h"

#include "ueapp/common/jsonfields.h"

namespace common {

Woken WaitTimerOrStop(const TestTimer& timer, const StopSignal& stop) {
  // Stand-ins that are never ready for what is absent.
  base::Chan<base::TimePoint> noTimer;
  base::Chan<bool> noStop;
  auto& tc = timer ? timer->C() : noTimer;
  auto& sc = stop ? *stop : noStop;
  int i = base::Select({base::Case(tc, [](auto) {}), base::Case(sc, [](auto) {})});
  return i == 0 ? Woken::Timer : Woken::Stop;
}

SpeedLatTestConfig::SpeedLatTestConfig(const SpeedLatTestConfig& o) { *this = o; }

SpeedLatTestConfig& SpeedLatTestConfig::operator=(const SpeedLatTestConfig& o) {
  if (this == &o) return *this;
  const base::Json saved = o;  // taken under o's lock
  std::lock_guard l(mu_);
  from_json(saved, *this);
  return *this;
}

TestTimer SpeedLatTestConfig::GetTimer(Test& t) {
  std::lock_guard l(mu_);
  return t.timer;
}
void SpeedLatTestConfig::SetTimer(Test& t, TestTimer timer) {
  std::lock_guard l(mu_);
  t.timer = std::move(timer);
}
void SpeedLatTestConfig::StopTimer(Test& t) {
  std::lock_guard l(mu_);
  if (!t.timer) return;
  t.timer->Stop();  // never blocks
  t.timer.reset();
}
void SpeedLatTestConfig::StopOwnTimer(Test& t, const TestTimer& mine) {
  if (!mine) return;
  std::lock_guard l(mu_);
  if (t.timer == mine) t.timer.reset();
  mine->Stop();
}
StopSignal SpeedLatTestConfig::GetStop(Test& t) {
  std::lock_guard l(mu_);
  return t.stop;
}
StopSignal SpeedLatTestConfig::MakeStop(Test& t) {
  std::lock_guard l(mu_);
  t.stop = std::make_shared<base::Chan<bool>>();
  return t.stop;
}
void SpeedLatTestConfig::CloseStop(Test& t) {
  std::lock_guard l(mu_);
  if (!t.stop) return;
  t.stop->Close();  // never blocks: wakes every waiter
  t.stop.reset();
}
void SpeedLatTestConfig::CloseOwnStop(Test& t, const StopSignal& mine) {
  std::lock_guard l(mu_);
  if (!mine || t.stop != mine) return;
  t.stop->Close();
  t.stop.reset();
}

TestTimer SpeedLatTestConfig::GetSpeedTestTimer() { return GetTimer(speed_); }
void SpeedLatTestConfig::SetSpeedTestTimer(TestTimer t) { SetTimer(speed_, std::move(t)); }
void SpeedLatTestConfig::StopSpeedTestTimer() { StopTimer(speed_); }
void SpeedLatTestConfig::StopOwnSpeedTestTimer(const TestTimer& mine) { StopOwnTimer(speed_, mine); }
TestTimer SpeedLatTestConfig::GetGeoLatTimer() { return GetTimer(geo_); }
void SpeedLatTestConfig::SetGeoLatTimer(TestTimer t) { SetTimer(geo_, std::move(t)); }
void SpeedLatTestConfig::StopGeoLatTimer() { StopTimer(geo_); }
void SpeedLatTestConfig::StopOwnGeoLatTimer(const TestTimer& mine) { StopOwnTimer(geo_, mine); }
TestTimer SpeedLatTestConfig::GetAppLatTimer() { return GetTimer(app_); }
void SpeedLatTestConfig::SetAppLatTimer(TestTimer t) { SetTimer(app_, std::move(t)); }
void SpeedLatTestConfig::StopAppLatTimer() { StopTimer(app_); }
void SpeedLatTestConfig::StopOwnAppLatTimer(const TestTimer& mine) { StopOwnTimer(app_, mine); }

StopSignal SpeedLatTestConfig::GetSpeedTestStopCh() { return GetStop(speed_); }
StopSignal SpeedLatTestConfig::MakeSpeedTestStopCh() { return MakeStop(speed_); }
void SpeedLatTestConfig::CloseSpeedTestStopCh() { CloseStop(speed_); }
void SpeedLatTestConfig::CloseOwnSpeedTestStopCh(const StopSignal& mine) { CloseOwnStop(speed_, mine); }
void SpeedLatTestConfig::StopSpeedTest() { CloseStop(speed_); }
StopSignal SpeedLatTestConfig::GetGeoLatStopCh() { return GetStop(geo_); }
StopSignal SpeedLatTestConfig::MakeGeoLatStopCh() { return MakeStop(geo_); }
void SpeedLatTestConfig::CloseGeoLatStopCh() { CloseStop(geo_); }
void SpeedLatTestConfig::CloseOwnGeoLatStopCh(const StopSignal& mine) { CloseOwnStop(geo_, mine); }
void SpeedLatTestConfig::StopGeoLatTest() { CloseStop(geo_); }
StopSignal SpeedLatTestConfig::GetAppLatStopCh() { return GetStop(app_); }
StopSignal SpeedLatTestConfig::MakeAppLatStopCh() { return MakeStop(app_); }
void SpeedLatTestConfig::CloseAppLatStopCh() { CloseStop(app_); }
void SpeedLatTestConfig::CloseOwnAppLatStopCh(const StopSignal& mine) { CloseOwnStop(app_, mine); }
void SpeedLatTestConfig::StopAppLatTest() { CloseStop(app_); }

void to_json(base::Json& j, const SpeedLatTestConfig& c) {
  std::lock_guard l(c.mu_);
  WriteFields(j, c);
}

void from_json(const base::Json& j, SpeedLatTestConfig& c) { ReadFields(j, c); }

}  // namespace common
