// The background tests' settings: the stored record adopted or a new one
// made, the six environment variables with their defaults, trigger times
// left as stored, the scheduler started once.
#include "talue/common/bgtests.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "talue/common/userconfig.h"
#include "ueapp/app/server.h"
#include "ueapp/common/testtimers.h"

namespace {

constexpr const char* kVars[] = {"SPEED_TEST",       "SPEED_TEST_INTERVAL",
                                 "APP_LATENCY_TEST", "APP_LATENCY_TEST_INTERVAL",
                                 "GEO_LATENCY_TEST", "GEO_LATENCY_TEST_INTERVAL"};

struct Env {
  Env() {
    for (auto v : kVars) ::unsetenv(v);
  }
  ~Env() {
    for (auto v : kVars) ::unsetenv(v);
  }
};

TEST(BackgroundTests, EnvironmentTable) {
  struct Case {
    std::vector<std::pair<const char*, const char*>> env;
    bool speed, app, geo;
    int64_t speedSec, appSec, geoSec;
  };
  const Case cases[] = {
      {{}, false, true, true, 43200, 43200, 43200},
      {{{"SPEED_TEST_INTERVAL", "3.9"}}, false, true, true, 3, 43200, 43200},
      {{{"SPEED_TEST_INTERVAL", "abc"}}, false, true, true, 43200, 43200, 43200},
      {{{"APP_LATENCY_TEST", "maybe"}}, false, true, true, 43200, 43200, 43200},
      {{{"APP_LATENCY_TEST", "F"}, {"GEO_LATENCY_TEST", "0"}, {"SPEED_TEST", "True"}},
       true,
       false,
       false,
       43200,
       43200,
       43200},
      {{{"GEO_LATENCY_TEST_INTERVAL", "0.5"}, {"APP_LATENCY_TEST_INTERVAL", "60"}}, false, true, true, 43200, 60, 0},
      // No 64-bit count holds these: the default, never an undefined cast.
      {{{"SPEED_TEST_INTERVAL", "1e300"}, {"APP_LATENCY_TEST_INTERVAL", "inf"}, {"GEO_LATENCY_TEST_INTERVAL", "nan"}},
       false,
       true,
       true,
       43200,
       43200,
       43200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env.empty() ? "none" : std::string(c.env[0].first) + "=" + c.env[0].second);
    Env env;
    for (auto& [k, v] : c.env) ::setenv(k, v, 1);
    auto srv = app::NewUDPServer(std::make_shared<app::UEConfig>(), "0", "0");
    srv->SpeedLatTestConfig = std::make_shared<common::SpeedLatTestConfig>();
    tcommon::configureTests(srv);
    const auto& t = *srv->SpeedLatTestConfig;
    EXPECT_EQ(t.AllowSpeedTest, c.speed);
    EXPECT_EQ(t.AllowAppLatencyTest, c.app);
    EXPECT_EQ(t.AllowGeoLatencyTest, c.geo);
    EXPECT_EQ(t.SpeedTestInterval, c.speedSec);
    EXPECT_EQ(t.AppLatencyTestInterval, c.appSec);
    EXPECT_EQ(t.GeoLatencyTestInterval, c.geoSec);
  }
  app::server.Set(nullptr);
}

TEST(BackgroundTests, StoredRecordKeepsTriggerTimes) {
  Env env;
  ::setenv("GEO_LATENCY_TEST_INTERVAL", "120", 1);
  auto cfg = std::make_shared<tcommon::UserConfig>();
  common::userConfig.Set(cfg);
  int started = 0;
  std::shared_ptr<app::UEUDPServer> seen;
  tcommon::StartSchedulerHook.Set([&](const std::shared_ptr<app::UEUDPServer>& s) {
    ++started;
    seen = s;
  });

  // Nothing stored: a new record, handed back to the configuration.
  auto srv = app::NewUDPServer(std::make_shared<app::UEConfig>(), "0", "0");
  tcommon::StartBackgroundTests(srv);
  ASSERT_TRUE(srv->SpeedLatTestConfig);
  EXPECT_EQ(cfg->GetSpeedLatTestConfig(), srv->SpeedLatTestConfig);
  EXPECT_EQ(srv->SpeedLatTestConfig->GeoLatNextTriggerTime, "");
  EXPECT_EQ(started, 1);
  EXPECT_EQ(seen, srv);

  // Stored: the same record, trigger times kept, switches and intervals new.
  auto stored = std::make_shared<common::SpeedLatTestConfig>();
  stored->GeoLatLastTriggerTime = "2026-01-01 10:00:00";
  stored->GeoLatNextTriggerTime = "2026-01-02 10:00:00";
  stored->AppLatNextTriggerTime = "2026-01-02 22:00:00";
  stored->AllowSpeedTest = true;
  stored->GeoLatencyTestInterval = 5;
  cfg->SetSpeedLatTestConfig(stored);
  auto srv2 = app::NewUDPServer(std::make_shared<app::UEConfig>(), "0", "0");
  tcommon::StartBackgroundTests(srv2);
  EXPECT_EQ(srv2->SpeedLatTestConfig, stored);
  EXPECT_EQ(cfg->GetSpeedLatTestConfig(), stored);
  EXPECT_EQ(stored->GeoLatLastTriggerTime, "2026-01-01 10:00:00");
  EXPECT_EQ(stored->GeoLatNextTriggerTime, "2026-01-02 10:00:00");
  EXPECT_EQ(stored->AppLatNextTriggerTime, "2026-01-02 22:00:00");
  EXPECT_FALSE(stored->AllowSpeedTest);
  EXPECT_EQ(stored->GeoLatencyTestInterval, 120);
  EXPECT_EQ(started, 2);

  tcommon::StartSchedulerHook.Set(nullptr);
  common::userConfig.Set(nullptr);
  app::server.Set(nullptr);
}

}  // namespace
