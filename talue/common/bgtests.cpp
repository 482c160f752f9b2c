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
    auto& c = *srv->SpeedLatTestConfig;
    c.AllowSpeedTest = mwutils::GetEnvBool("SPEED_TEST", false);
    logger::Infof("SPEED_TEST: {}", c.AllowSpeedTest);
    c.SpeedTestInterval = Seconds("SPEED_TEST_INTERVAL");
    logger::Infof("SPEED_TEST_INTERVAL: {}", c.SpeedTestInterval);
    c.AllowAppLatencyTest = mwutils::GetEnvBool("APP_LATENCY_TEST", true);
    logger::Infof("APP_LATENCY_TEST: {}", c.AllowAppLatencyTest);
    c.AppLatencyTestInterval = Seconds("APP_LATENCY_TEST_INTERVAL");
    logger::Infof("APP_LATENCY_TEST_INTERVAL: {}", c.AppLatencyTestInterval);
    c.AllowGeoLatencyTest = mwutils::GetEnvBool("GEO_LATENCY_TEST", true);
    logger::Infof("GEO_LATENCY_TEST: {}", c.AllowGeoLatencyTest);
    c.GeoLatencyTestInterval = Seconds("GEO_LATENCY_TEST_INTERVAL");
    logger::Infof("GEO_LATENCY_TEST_INTERVAL: {}", c.GeoLatencyTestInterval);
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
    if (cfg) cfg->SetSpeedLatTestConfig(srv->SpeedLatTestConfig);
    configureTests(srv);
    if (auto start = StartSchedulerHook.Get()) start(srv);
  });
}

}  // namespace tcommon
