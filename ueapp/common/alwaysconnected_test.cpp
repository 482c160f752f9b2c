// The watchdog on the manual clock in Europe/Berlin time, with a test
// UserConfiger that writes the configuration file the way the service core
// does and a fake cloud as the diagnostics collector.
#include "ueapp/common/alwaysconnected.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/base/eventually.h"
#include "common/utils/logger/log.h"
#include "tools/fakecloud/fakecloud.h"
#include "tools/testpeers/testdir.h"
#include "ueapp/common/cloud.h"
#include "ueapp/common/state.h"
#include "common/base/timetext.h"

namespace common {
namespace {

namespace fs = std::filesystem;

// Stands in for the service core's configuration record: switchable
// connection, counting hooks, and an UpdateConfig that serialises both
// records into a file by temporary file and rename.
class TestConfiger : public UserConfiger {
 public:
  explicit TestConfiger(fs::path file) : file_(std::move(file)) {}
  std::atomic<bool> connected{false};
  std::atomic<int> uploads{0}, resets{0}, resetAsks{0}, writes{0}, flags{0};
  std::atomic<bool> withReset{true};
  std::shared_ptr<AlwaysConnectedConfig> ac;
  std::shared_ptr<SpeedLatTestConfig> tests = std::make_shared<SpeedLatTestConfig>();

  base::Json Saved() {
    std::ifstream in(file_);
    return base::Json::parse(in);
  }

  bool AddTrustPathRoutesStatus() override { return false; }
  std::string CurrentSupi() override { return "imsi-001010000000001"; }
  std::string CurrentWorkspace() override { return ""; }
  std::shared_ptr<AlwaysConnectedConfig> GetAlwaysConnectedConfig() override {
    std::lock_guard l(mu_);
    return ac;
  }
  std::string GetTalvoServer() override { return "edge-1.corvanta.test"; }
  ErrorFunc GetLogUploaderFunc() override {
    return [this]() -> base::Status {
      ++uploads;
      return {};
    };
  }
  std::string GetServiceName() override { return "TalvoService"; }
  ErrorFunc GetServiceResetFunc() override {
    ++resetAsks;  // asked once for each reset a cycle starts
    if (!withReset) return nullptr;
    return [this]() -> base::Status {
      ++resets;
      return {};
    };
  }
  std::shared_ptr<SpeedLatTestConfig> GetSpeedLatTestConfig() override { return tests; }
  uint32_t GetTunMtu() override { return 1400; }
  std::string GetUsername() override { return "alice"; }
  void HandleAlwaysConnectedFlag(bool flag) override {
    ++flags;
    if (auto c = GetAlwaysConnectedConfig()) c->HandleAlwaysConnectedFlag(flag);
  }
  void HandleResetServiceFlag(bool) override {}
  bool IsAllowLanTraffic() override { return false; }
  bool IsVPNConnected() override { return connected; }
  std::string LastRecentConnectedServer() override { return ""; }
  void SetAlwaysConnectedConfig(std::shared_ptr<AlwaysConnectedConfig> s) override {
    std::lock_guard l(mu_);
    ac = std::move(s);
  }
  void SetTalvoServer(const std::string&) override {}
  void SetSpeedLatTestConfig(std::shared_ptr<SpeedLatTestConfig> s) override { tests = std::move(s); }
  void SetTunMtu(uint32_t) override {}
  void UpdateAllowLanTraffic(bool) override {}
  void UpdateAutoUploadLogStatus(bool) override {}
  base::Status UpdateConfig() override {
    std::lock_guard l(mu_);
    base::Json j = base::Json::object();
    if (ac) j["always_connected_config"] = *ac;  // takes the record's lock
    j["speed_lat_test_config"] = *tests;
    const fs::path tmp = file_.string() + ".tmp";
    {
      std::ofstream out(tmp);
      out << j.dump(2);
    }
    fs::rename(tmp, file_);
    ++writes;
    return {};
  }
  void UpdateDevPosUrl(const std::string&) override {}
  void UpdateHrotFlag(bool) override {}
  void UpdateIkeServiceFlag(bool) override {}
  void UpdateUninstallCode(uint32_t) override {}

 private:
  std::mutex mu_;
  fs::path file_;
};

class WatchdogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
    dir_ = testpeers::TestDir("watchdog_test_");
    fs::create_directories(dir_);
    pki_ = fakecloud::TestPki::Make(dir_.string());
    cloud_ = std::make_unique<fakecloud::FakeCloud>(pki_);
    cloud_->Handle("POST", "/diag/event", [](const fakecloud::Request&) { return fakecloud::Reply{200, ""}; });
    cloud_->Start();
    TalClServer.Set(cloud_->HostUrl(""));
    TalClClientCACertPath.Set(pki_.ca_file);
    userInfoFunc.Set([] {
      UserInfo u;
      u.Supi = "imsi-001010000000001";
      return u;
    });
    clock_ = std::make_shared<base::ManualClock>();  // 2026-01-01 00:00 UTC = 01:00 CET
    base::SetClock(clock_);
    logs_ = std::make_shared<logger::MemoryOutput>();
    oldOut_ = logger::SetOutput(logs_);
    uc_ = std::make_shared<TestConfiger>(dir_ / "config.json");
    userConfig.Set(uc_);
    tryReconnect.Set([this](const std::string& why) {
      if (why == "AlwaysConnected") ++reconnects_;
    });
  }
  void TearDown() override {
    if (auto c = uc_->GetAlwaysConnectedConfig()) c->StopPeriodicVPNConnectCheck();
    WaitReportTasks();
    tryReconnect.Set(nullptr);
    userConfig.Set(nullptr);
    logger::SetOutput(oldOut_);
    base::SetClock(nullptr);
    cloud_.reset();
    userInfoFunc.Set(nullptr);
    TalClServer.Set(kDefaultTalClServer);
    TalClClientCACertPath.Set("");
    fs::remove_all(dir_);
    unsetenv("TZ");
    tzset();
  }
  std::vector<std::string> Msgs(const std::string& has) {
    std::vector<std::string> out;
    for (auto& l : logs_->Lines())
      if (l.find(has) != std::string::npos) out.push_back(l);
    return out;
  }
  template <typename F>
  static bool WaitUntil(F&& f) {
    return base::Eventually(std::forward<F>(f), std::chrono::seconds(5), std::chrono::milliseconds(5));
  }
  // Waits until the tasks of every report so far (the log upload, the event
  // post) have ended.
  void WaitReportTasks() {
    EXPECT_TRUE(WaitUntil([&] {
      const size_t reports = Msgs("msg: Service[").size();
      return Msgs("checkDisconnected: uploading logs ERROR").size() == reports &&
             Msgs("LogEventToRemote: event logged").size() == reports;
    })) << "a report's log upload or event post did not end";
  }
  size_t Cycles() { return Msgs("checkDisconnected: disconnectedSince[").size(); }
  // Waits until the loop's timer (and `others` more callbacks) are armed, moves
  // the clock by `d` and waits for the cycle that falls due to finish.
  void Cycle(base::Duration d = base::Second * 180, size_t others = 0) {
    ASSERT_TRUE(clock_->WaitForPending(1 + others));
    const size_t before = Cycles();
    const int writes = uc_->writes;
    clock_->Advance(d);
    ASSERT_TRUE(WaitUntil([&] { return Cycles() == before + 1 && uc_->writes > writes; }));
  }
  std::shared_ptr<AlwaysConnectedConfig> Install(const std::string& disconnectedSince) {
    auto c = std::make_shared<AlwaysConnectedConfig>();
    c->DurationSec = 180;
    c->VPNCheck = true;
    c->DisconnectedSince = disconnectedSince;
    uc_->SetAlwaysConnectedConfig(c);
    return c;
  }

  fs::path dir_;
  fakecloud::TestPki pki_;
  std::unique_ptr<fakecloud::FakeCloud> cloud_;
  std::shared_ptr<base::ManualClock> clock_;
  std::shared_ptr<logger::MemoryOutput> logs_;
  std::shared_ptr<logger::Output> oldOut_;
  std::shared_ptr<TestConfiger> uc_;
  std::atomic<int> reconnects_{0};
};

TEST(AlwaysConnectedConfigJson, KeysAndRoundTrip) {
  AlwaysConnectedConfig c;
  EXPECT_EQ(base::Json(c).dump(),
            R"({"always_connected":false,"duration_sec":0,"admin_disconnect":false,"connected_since":"",)"
            R"("disconnected_since":"","vpn_check":false,"running":false,"last_service_reset":"",)"
            R"("last_disconnect_reported":""})");
  c.DisconnectedSince = "2026-01-01 00:59:00 CET";
  c.AdminDisconnect = true;
  auto back = base::Json::parse(base::Json(c).dump()).get<AlwaysConnectedConfig>();
  EXPECT_EQ(base::Json(back).dump(), base::Json(c).dump());
}

TEST_F(WatchdogTest, ReportsAfterThirtyMinutesAndEveryThirtyMinutesOfReportAge) {
  auto c = Install("2026-01-01 00:59:00 CET");
  AlwaysConnectInit();
  const base::Json saved = uc_->Saved()["always_connected_config"];
  EXPECT_EQ(saved["duration_sec"], 180);
  EXPECT_EQ(saved["disconnected_since"], "2026-01-01 00:59:00 CET");  // kept across the start
  ASSERT_TRUE(WaitUntil([&] { return uc_->Saved()["always_connected_config"]["running"] == true; }));

  // The first cycle comes 180 s after the start.
  ASSERT_TRUE(clock_->WaitForPending(1));
  const base::TimePoint start = clock_->Now();
  clock_->Advance(base::Second * 179);
  EXPECT_EQ(clock_->Pending(), 1u);  // the loop's timer has not fired
  EXPECT_EQ(clock_->NextDeadline(), start + base::Second * 180);
  EXPECT_EQ(Cycles(), 0u);
  Cycle(base::Second);
  // Cycles at 4, 7, ... 28 minutes of disconnection: no report.
  for (int i = 0; i < 8; ++i) Cycle();
  EXPECT_EQ(Cycles(), 9u);
  EXPECT_TRUE(Msgs("Found in Disconnected State").empty());
  EXPECT_TRUE(cloud_->Requests("/diag/event").empty());

  // 31 minutes: one report.
  Cycle();
  ASSERT_TRUE(cloud_->WaitForRequests("/diag/event", 1));
  ASSERT_TRUE(WaitUntil([&] { return uc_->uploads == 1; }));
  auto report = Msgs("msg: Service[");
  ASSERT_EQ(report.size(), 1u);
  EXPECT_NE(report[0].find("currentTime[2026-01-01 01:30:00 CET], msg: Service[TalvoService] Found in Disconnected "
                           "State(since [2026-01-01 00:59:00 CET]) for more than 30m0s"),
            std::string::npos)
      << report[0];
  auto ev = Decode<ClientEvent>(cloud_->Requests("/diag/event").at(0).body);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->ProcType, "UeEvent");
  EXPECT_EQ(ev->Result, "Success");
  EXPECT_EQ(ev->Reason, "Service in Disconnected State");
  EXPECT_EQ(ev->TaledgeName, "edge-1.corvanta.test");
  EXPECT_EQ(ev->AddlInfo["msg"],
            "Service[TalvoService] Found in Disconnected State(since [2026-01-01 00:59:00 CET]) for more than 30m0s");
  EXPECT_EQ(ev->AddlInfo["adminDisconnect"], false);
  EXPECT_EQ(ev->AddlInfo["clntversion"], Version.Get());
  EXPECT_EQ(uc_->Saved()["always_connected_config"]["last_disconnect_reported"], "2026-01-01 01:30:00 CET");
  EXPECT_EQ(uc_->resets, 0);

  // 34 minutes: the report is 3 minutes old, no report; at 61 minutes it is
  // 30 minutes old: the second report, "1h0m0s". (A cycle has decided
  // whether to report when Cycle returns.)
  Cycle();
  EXPECT_EQ(Msgs("msg: Service[").size(), 1u);
  EXPECT_EQ(cloud_->Requests("/diag/event").size(), 1u);
  for (int i = 0; i < 8; ++i) Cycle();
  EXPECT_EQ(Msgs("msg: Service[").size(), 1u);
  Cycle();
  ASSERT_TRUE(cloud_->WaitForRequests("/diag/event", 2));
  EXPECT_EQ(Msgs("msg: Service[TalvoService] Found in Disconnected State(since [2026-01-01 00:59:00 CET]) for more "
                 "than 1h0m0s")
                .size(),
            1u);
  ASSERT_TRUE(WaitUntil([&] { return uc_->uploads == 2; }));
  EXPECT_EQ(reconnects_, 0);  // always-connected off

  // Connected again: everything is emptied.
  c->UpdateConnectedSince();
  auto after = uc_->Saved()["always_connected_config"];
  EXPECT_EQ(after["disconnected_since"], "");
  EXPECT_EQ(after["last_disconnect_reported"], "");
  EXPECT_EQ(after["last_service_reset"], "");
  EXPECT_EQ(after["connected_since"], "2026-01-01 02:00:00 CET");
}

TEST_F(WatchdogTest, ResetsAfterADayOnceADay) {
  // Disconnected since 23 h 58 min before the start.
  auto c = Install("2025-12-31 01:02:00 CET");
  AlwaysConnectInit();
  Cycle();  // 24 h 1 min: report and reset
  ASSERT_TRUE(cloud_->WaitForRequests("/diag/event", 1));
  ASSERT_TRUE(WaitUntil([&] { return Msgs("Resetting Service after delay[5s]").size() == 1; }));
  ASSERT_TRUE(clock_->WaitForPending(2));  // the cycle timer and the reset's delay
  clock_->Advance(base::Second * 4);
  EXPECT_EQ(clock_->Pending(), 2u);  // the delay has not ended
  EXPECT_EQ(uc_->resets, 0);
  clock_->Advance(base::Second);
  ASSERT_TRUE(WaitUntil([&] { return uc_->resets == 1; }));
  EXPECT_EQ(uc_->Saved()["always_connected_config"]["last_service_reset"], "2026-01-01 01:03:00 CET");
  // The next reports (every 30 minutes) do not reset until a day has passed.
  Cycle(base::Second * 175);  // the clock moved 5 s of this cycle already
  for (int i = 0; i < 9; ++i) Cycle();
  ASSERT_TRUE(cloud_->WaitForRequests("/diag/event", 2));
  EXPECT_EQ(uc_->resetAsks, 1);  // the second report started no reset
  EXPECT_EQ(uc_->resets, 1);
  EXPECT_EQ(Msgs("Resetting Service").size(), 1u);

  // Without a reset function the reset is skipped with a line.
  c->UpdateLastServiceReset("2025-12-01 00:00:00 CET");
  c->UpdateLastDisconnectReported("2025-12-01 00:00:00 CET");
  uc_->withReset = false;
  Cycle();
  ASSERT_TRUE(clock_->WaitForPending(2));
  clock_->Advance(base::Second * 5);
  ASSERT_TRUE(WaitUntil([&] { return Msgs("Service Reset function is not set..skipping service reset").size() == 1; }));
  EXPECT_EQ(uc_->resets, 1);
}

TEST_F(WatchdogTest, UnreadableDisconnectedSinceNeverReports) {
  // Started without AlwaysConnectInit, which would replace the text.
  auto c = Install("yesterday");
  c->EnableVPNCheck();
  for (int i = 0; i < 12; ++i) Cycle();
  // (the log escapes the quotes of the error text)
  EXPECT_EQ(Msgs(R"(Failed to parse DisconnectedSince time..ERROR: parsing time \"yesterday\" as )"
                 R"(\"2006-01-02 15:04:05 MST\": cannot parse \"yesterday\" as \"2006\")")
                .size(),
            12u);
  EXPECT_TRUE(cloud_->Requests("/diag/event").empty());
  EXPECT_EQ(uc_->uploads, 0);
  EXPECT_EQ(uc_->Saved()["always_connected_config"]["last_disconnect_reported"], "");
  // Replaced: the text of now.
  c->UpdateDisconnectedSince();
  EXPECT_EQ(Msgs("UpdateDisconnectedSince: Parsing of DisconnectedSince time Failed..ERROR: ").size(), 1u);
  EXPECT_EQ(uc_->Saved()["always_connected_config"]["disconnected_since"], "2026-01-01 01:36:00 CET");
}

TEST_F(WatchdogTest, ConnectedCyclesOnlyLogAndWriteAndAlwaysConnectedAsksEveryCycle) {
  auto c = Install("");
  c->AlwaysConnectedFlag = true;
  uc_->connected = true;
  AlwaysConnectInit();
  c->UpdateConnectedSince();
  for (int i = 0; i < 20; ++i) Cycle();
  EXPECT_TRUE(WaitUntil([&] { return reconnects_ == 20; }));
  EXPECT_TRUE(cloud_->Requests("/diag/event").empty());
  uc_->connected = false;  // gone without the core noticing
  Cycle();
  EXPECT_TRUE(WaitUntil([&] { return reconnects_ == 21; }));
  EXPECT_NE(uc_->Saved()["always_connected_config"]["disconnected_since"], "");
  EXPECT_EQ(uc_->Saved()["always_connected_config"]["connected_since"], "");
}

TEST_F(WatchdogTest, StartUpCases) {
  // No record: one with 180 s and vpn_check on, running.
  AlwaysConnectInit();
  auto c = uc_->GetAlwaysConnectedConfig();
  ASSERT_TRUE(c);
  ASSERT_TRUE(WaitUntil([&] {
    auto s = uc_->Saved()["always_connected_config"];
    return s["running"] == true && s["duration_sec"] == 180 && s["vpn_check"] == true;
  }));
  auto s = uc_->Saved()["always_connected_config"];
  EXPECT_EQ(s["always_connected"], false);
  EXPECT_EQ(s["admin_disconnect"], false);
  EXPECT_EQ(s["connected_since"], "");
  EXPECT_EQ(s["disconnected_since"], "2026-01-01 01:00:00 CET");
  EXPECT_EQ(s["last_service_reset"], "");
  EXPECT_EQ(s["last_disconnect_reported"], "");
  EXPECT_EQ(s.size(), 9u);
  EXPECT_FALSE(uc_->Saved()["speed_lat_test_config"].contains("stopSpeedTestCh"));

  // Stopping ends the loop, the second time nothing happens.
  c->StopPeriodicVPNConnectCheck();
  EXPECT_EQ(uc_->Saved()["always_connected_config"]["running"], false);
  EXPECT_EQ(Msgs("PeriodicVPNConnectCheck stopped").size(), 1u);
  c->StopPeriodicVPNConnectCheck();
  EXPECT_EQ(Msgs("Stopping PeriodicVPNConnectCheck routine").size(), 1u);
  EXPECT_EQ(clock_->Pending(), 0u);
}

TEST_F(WatchdogTest, SavedRunningIsClearedAndNoLoopWithoutVpnCheck) {
  auto c = Install("");
  c->VPNCheck = false;
  c->Running = true;  // saved by an earlier process
  // A loop is marked running, and the record written, in the call that
  // starts it, before its task runs: the checks after each call are final.
  AlwaysConnectInit();
  EXPECT_EQ(uc_->Saved()["always_connected_config"]["running"], false);
  EXPECT_EQ(clock_->Pending(), 0u);
  uc_->HandleAlwaysConnectedFlag(true);
  EXPECT_EQ(uc_->Saved()["always_connected_config"]["always_connected"], true);
  EXPECT_EQ(uc_->Saved()["always_connected_config"]["running"], false);
  EXPECT_EQ(clock_->Pending(), 0u);
  EXPECT_TRUE(Msgs("VPNCheckRoutine's running state changed from false to true").empty());
  EXPECT_TRUE(Msgs("Starting PeriodicVPNConnectCheck").empty());
}

TEST_F(WatchdogTest, WinterTextReadInSummer) {
  // Disconnected since 01:50 CET on the morning of the change to summer time
  // (02:00 CET becomes 03:00 CEST); the watchdog starts at 01:59 CET.
  clock_->Set(base::TimePoint(std::chrono::seconds(1774745940)));  // 2026-03-29 00:59 UTC = 01:59 CET
  auto c = Install("2026-03-29 01:50:00 CET");
  AlwaysConnectInit();
  // Cycles 3 to 18 minutes after the start (12 to 27 minutes of
  // disconnection); read with the summer offset the text would be an hour
  // older and the first of them would report.
  for (int i = 0; i < 6; ++i) Cycle();
  EXPECT_TRUE(Msgs("msg: Service[").empty());
  EXPECT_TRUE(cloud_->Requests("/diag/event").empty());
  Cycle();  // 30 minutes of disconnection
  ASSERT_TRUE(cloud_->WaitForRequests("/diag/event", 1));
  EXPECT_EQ(Msgs("currentTime[2026-03-29 03:20:00 CEST], msg: Service[TalvoService] Found in Disconnected "
                 "State(since [2026-03-29 01:50:00 CET]) for more than 30m0s")
                .size(),
            1u);
}

// Cycles while other tasks change the record (run under ThreadSanitizer too);
// the configuration write on another thread serialises the record meanwhile.
TEST_F(WatchdogTest, CyclesWhileOtherTasksChangeTheRecord) {
  auto c = Install("");
  AlwaysConnectInit();
  std::atomic<bool> done{false};
  std::thread changer([&] {
    for (int i = 0; !done; ++i) {
      if (i % 2) {
        c->UpdateConnectedSince();
      } else {
        c->UpdateDisconnectedSince();
      }
      (void)uc_->UpdateConfig();
      std::this_thread::yield();
    }
  });
  for (int i = 0; i < 30; ++i) Cycle();
  done = true;
  changer.join();
  uc_->HandleAlwaysConnectedFlag(true);
  Cycle();
  EXPECT_TRUE(WaitUntil([&] { return reconnects_ >= 1; }));
}

}  // namespace
}  // namespace common
