/*
 * Exercises the upgrade record through its public methods: the settings map, the rule for the
 * installed version, the periodic task and the saved form. The tests of the task put a manual
 * clock under the process and read captured log lines, so an hour passes at once and the log shows
 * which path ran. Clock, log output, version and write hook belong to the whole process, so a test
 * that changes one has to put it back or clear it.
 */
#include "talue/common/upgrade.h"

#include <gtest/gtest.h>

#include "common/base/clock.h"
#include "common/base/eventually.h"
#include "common/base/timetext.h"
#include "common/utils/logger/log.h"
#include "common/utils/logger/logger.h"
#include "talue/common/hooks.h"
#include "ueapp/common/state.h"

namespace {

using tcommon::UpgradeConfig;

// The process clock as a manual clock for one test.
struct Manual {
  std::shared_ptr<base::ManualClock> clock = std::make_shared<base::ManualClock>();
  Manual() { base::SetClock(clock); }
  ~Manual() { base::SetClock(nullptr); }
};

struct Logs {
  std::shared_ptr<logger::MemoryOutput> mem = std::make_shared<logger::MemoryOutput>();
  // Declared after mem because its initialiser installs mem and members are set in declaration
  // order; the former output is kept for the destructor.
  std::shared_ptr<logger::Output> old = logger::SetOutput(mem);
  Logs() { logger::SetLevel(logger::TraceLevel); }
  ~Logs() { logger::SetOutput(old); }
  int Count(const std::string& text) {
    int n = 0;
    // Counts matching lines, not matches: a line that holds the text twice adds one.
    for (auto& l : mem->Lines()) n += l.find(text) != std::string::npos;
    return n;
  }
};

TEST(Upgrade, SettersAndSettingsMap) {
  Logs logs;
  int writes = 0;
  tcommon::SetUpdateLocalConfFunc([&] {
    ++writes;
    return base::Ok();
  });
  struct Case {
    std::string name;
    std::string map;
    int64_t want_duration;
    bool want_auto;
    std::string want_err;
  };
  const Case cases[] = {
      {"auto off resets the period", R"({"auto":false})", 86400, false, ""},
      {"equal duration", R"({"duration":7200})", 7200, true, ""},
      {"zero ignored", R"({"duration":0})", 7200, true, ""},
      {"negative ignored", R"({"duration":-5})", 7200, true, ""},
      {"fraction cut", R"({"duration":3600.9})", 3600, true, ""},
      {"instant not bool", R"({"instant":"yes"})", 7200, true, "parsing failed: \"instant\" coversion to bool failed"},
      {"duration not number", R"({"duration":"1"})", 7200, true, "parsing failed: coversion to float64 failed"},
      {"auto not bool", R"({"auto":1})", 7200, true, "parsing failed: \"auto\" coversion to bool failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto u = std::make_shared<UpgradeConfig>();
    // Each case starts from a fresh record with auto on and 7200 seconds, so ending with the same
    // two values means the map changed neither.
    u->WithAutoUpgrade(true).WithUpgradeDurationSec(7200);
    int before = writes;
    // Taken after the setup, because setting 7200 on the fresh record already logs one timer
    // reset.
    int resets = logs.Count("Upgrade Timer reset required");
    auto m = base::Json::parse(c.map);
    auto st = u->HandleUpgradeConfig(&m);
    // One write is expected even for a refused map.
    EXPECT_EQ(writes - before, 1);
    if (c.want_err.empty()) {
      EXPECT_TRUE(st);
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Text(), c.want_err);
    }
    EXPECT_EQ(u->GetDurationSec(), c.want_duration);
    EXPECT_EQ(u->GetAuto(), c.want_auto);
    if (c.name == "equal duration") {
      EXPECT_EQ(logs.Count("Upgrade Timer reset required"), resets);
    }
  }
  auto u = std::make_shared<UpgradeConfig>();
  int before = writes;
  EXPECT_TRUE(u->HandleUpgradeConfig(nullptr));
  EXPECT_EQ(writes, before);
  // The hook refers to the local counter, so it must be gone before the test returns.
  tcommon::SetUpdateLocalConfFunc(nullptr);
}

TEST(Upgrade, InstalledVersionRule) {
  common::Version.Set("v0.12.89");
  struct Case {
    // 0.12 is part of v0.12.89 and stays; the empty text and 1.0 give way to the running version
    // without its v.
    std::string installed, want;
  } cases[] = {{"0.12", "0.12"}, {"", "0.12.89"}, {"1.0", "0.12.89"}};
  for (auto& c : cases) {
    auto u = std::make_shared<UpgradeConfig>();
    u->SetInstalledForTest(c.installed);
    u->Init();  // version check off: nothing runs
    EXPECT_EQ(u->GetInstalled(), c.want) << c.installed;
  }
  common::Version.Set(common::kDefaultVersion);
}

TEST(Upgrade, PeriodicTaskOnTheManualClock) {
  Manual m;
  Logs logs;
  auto u = std::make_shared<UpgradeConfig>();
  u->WithVersionCheck(true).WithUpgradeDurationSec(3600);
  u->Init();
  ASSERT_TRUE(u->IsRunning());
  ASSERT_TRUE(m.clock->WaitForPending(1));
  EXPECT_FALSE(u->GetNextTrigger().empty());
  m.clock->Advance(base::Hour);
  ASSERT_TRUE(base::Eventually([&] { return logs.Count("auto upgrade triggered") > 0; })) << "no trigger after 1 h";
  // Re-armed for the next hour: no other trigger comes while the clock stands.
  ASSERT_TRUE(m.clock->WaitForPending(1));
  EXPECT_EQ(logs.Count("auto upgrade triggered"), 1);
  // Version check off: the task stops and both trigger times are emptied.
  u->WithVersionCheck(false);
  u->Init();
  // No polling is needed here: Init returns only after the task has cleared its state.
  EXPECT_FALSE(u->IsRunning());
  EXPECT_EQ(u->GetNextTrigger(), "");
  EXPECT_EQ(u->GetLastTrigger(), "");
}

TEST(Upgrade, MissedStoredTriggerRunsTenSecondsAfterStart) {
  Manual m;
  Logs logs;
  auto u = std::make_shared<UpgradeConfig>();
  u->WithVersionCheck(true).WithUpgradeDurationSec(3600);
  // Must be set before Init, because the task reads the stored time once as it starts. Without it
  // the first trigger would come after 3600 seconds and not after 10.
  u->SetNextTriggerForTest(base::FormatTriggerTime(base::Now() - base::Hour));
  u->Init();
  ASSERT_TRUE(m.clock->WaitForPending(1));
  EXPECT_EQ(logs.Count("auto upgrade trigger was missed, trying upgrade after 10s"), 1);
  m.clock->Advance(base::Second * 10);
  ASSERT_TRUE(base::Eventually([&] { return logs.Count("auto upgrade triggered") > 0; })) << "no trigger after 10 s";
  ASSERT_TRUE(m.clock->WaitForPending(1));
  EXPECT_EQ(logs.Count("auto upgrade triggered"), 1);
  // Stops the task before the clock and the log capture it uses are destroyed.
  u->DisablePeriodicUpgrade();
  EXPECT_FALSE(u->IsRunning());
}

TEST(Upgrade, JsonRoundTripAndStatusText) {
  auto u = std::make_shared<UpgradeConfig>();
  u->WithVersionCheck(true).WithAutoUpgrade(false).WithUpgradeDurationSec(86400);
  u->SetInstalledForTest("0.12.89");
  u->SetStatusForTest(tcommon::UpgradeStatus::InProgress);
  auto j = u->ToJson();
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  const std::vector<std::string> want = {"version_check", "auto", "installed"};
  EXPECT_EQ(keys.size(), 8u);
  EXPECT_EQ(keys[0], "version_check");
  auto back = UpgradeConfig::FromJson(j);
  // Comparing the two encodings covers all eight stored keys, private fields included.
  EXPECT_EQ(back->ToJson(), j);
  EXPECT_EQ(tcommon::String(tcommon::UpgradeStatus::InProgress), "InProgress");
  EXPECT_EQ(tcommon::String(static_cast<tcommon::UpgradeStatus>(9)), "");
  auto slice = u->ToJSONSlice();
  ASSERT_TRUE(slice);
  // The exact text also fixes the order of the keys and shows that status and version check are
  // not part of this form.
  EXPECT_EQ(
      *slice,
      R"({"upgrade_config":{"auto":false,"candidate":"","duration":86400,"installed":"0.12.89","last_trigger":"","next_trigger":"","running":false}})");
}

}  // namespace
