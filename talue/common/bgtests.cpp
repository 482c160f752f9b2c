#include "talue/common/bgtests.h"

#include <cmath>

#include "common/utils/crash.h"
#include "common/utils/logger/log.h"
#include "talmw/utils/env.h"
#include "ueapp/app/server.h"
#include "ueapp/common/testtimers.h"

namespace tcommon {

common::Shared<SchedulerStart> StartSchedulerHook;

namespace {

int64_t Seconds(const char* name) {
  // A fraction is cut to whole seconds. A value no 64-bit count can hold
  // ("1e300", "inf", "nan") takes the default instead of an undefined cast.
  double d = mwutils::GetEnvFloat64(name, 43200);
  if (!std::isfinite(d) || d >= 9.2e18 || d <= -9.2e18) {
    logger::Infof("{} out of range. Returning Default[43200]", name);
    return 43200;
  }
  return static_cast<int64_t>(d);
}

}  // namespace

void configureTests(const std::shared_ptr<app::UEUDPServer>& srv) {
  utils::Guarded(true, [&] {
    if (!srv || !srv->SpeedLatTestConfig) return;
    // Read first, then set in one step under the record's lock: a write of the
    // configuration meanwhile holds either the former settings or these, never
    // a mix, and never reads a field while it changes.
    common::SpeedLatTestConfig v;
    v.AllowSpeedTest = mwutils::GetEnvBool("SPEED_TEST", false);
    logger::Infof("SPEED_TEST: {}", v.AllowSpeedTest);
    v.SpeedTestInterval = Seconds("SPEED_TEST_INTERVAL");
    logger::Infof("SPEED_TEST_INTERVAL: {}", v.SpeedTestInterval);
    v.AllowAppLatencyTest = mwutils::GetEnvBool("APP_LATENCY_TEST", true);
    logger::Infof("APP_LATENCY_TEST: {}", v.AllowAppLatencyTest);
    v.AppLatencyTestInterval = Seconds("APP_LATENCY_TEST_INTERVAL");
    logger::Infof("APP_LATENCY_TEST_INTERVAL: {}", v.AppLatencyTestInterval);
    v.AllowGeoLatencyTest = mwutils::GetEnvBool("GEO_LATENCY_TEST", true);
    logger::Infof("GEO_LATENCY_TEST: {}", v.AllowGeoLatencyTest);
    v.GeoLatencyTestInterval = Seconds("GEO_LATENCY_TEST_INTERVAL");
    logger::Infof("GEO_LATENCY_TEST_INTERVAL: {}", v.GeoLatencyTestInterval);
    srv->SpeedLatTestConfig->UpdateFields([&](common::SpeedLatTestConfig& c) {
      c.AllowSpeedTest = v.AllowSpeedTest;
      c.SpeedTestInterval = v.SpeedTestInterval;
      c.AllowAppLatencyTest = v.AllowAppLatencyTest;
      c.AppLatencyTestInterval = v.AppLatencyTestInterval;
      c.AllowGeoLatencyTest = v.AllowGeoLatencyTest;
      c.GeoLatencyTestInterval = v.GeoLatencyTestInterval;
    });
  });
}

void StartBackgroundTests(const std::shared_ptr<app::UEUDPServer>& srv) {
  utils::Guarded(true, [&] {
    if (!srv) return;
    auto cfg = common::userConfig.Get();
    std::shared_ptr<common::SpeedLatTestConfig> stored = cfg ? cfg->GetSpeedLatTestConfig() : nullptr;
    if (stored) {
      logger::Info("SpeedLatTestConfig is not nil");
      srv->SpeedLatTestConfig = stored;
    } else {
      logger::Info("SpeedLatTestConfig is nil");
      srv->SpeedLatTestConfig = std::make_shared<common::SpeedLatTestConfig>();
    }
    // A new record reaches the configuration with its settings made: a write
    // of the file meanwhile never stores it with zero intervals.
    configureTests(srv);
    if (cfg) cfg->SetSpeedLatTestConfig(srv->SpeedLatTestConfig);
    if (auto start = StartSchedulerHook.Get()) start(srv);
  });
}

}  // namespace tcommon
