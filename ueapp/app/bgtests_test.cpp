// The background test chain, the user's tests and the VPN-bypass check on a
// ManualClock, with the fake cloud over HTTPS as the ping server lists, the
// report collectors, the diagnostics collector and the IP-echo services,
// real pings of 127.0.0.1, and a tools/speedsrv stand-in as the speed-test
// server. A test UserConfiger counts the configuration writes.
#include "ueapp/app/bgtests.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "common/base/clock.h"
#include "common/base/eventually.h"
#include "common/utils/logger/log.h"
#include "common/utils/ping.h"
#include "nwu-vici/app/session.h"
#include "tools/fakecloud/fakecloud.h"
#include "tools/speedsrv/speedsrv.h"
#include "tools/testpeers/testdir.h"
#include "ueapp/app/events.h"
#include "ueapp/app/pending.h"
#include "ueapp/app/server.h"
#include "ueapp/app/statewatch.h"
#include "ueapp/common/acl.h"
#include "ueapp/common/cloud.h"
#include "ueapp/common/configer.h"
#include "ueapp/common/testtimers.h"
#include "common/base/timetext.h"
#include "ueapp/pingtest/pingtest.h"
#include "ueapp/speedtest/speedtest.h"

namespace app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using common::SpeedLatTestConfig;

// The configuration record of the service core: counts writes and keeps the
// last written test record.
class CountingConfiger : public common::UserConfiger {
 public:
  std::atomic<int> writes{0};
  std::shared_ptr<SpeedLatTestConfig> tests = std::make_shared<SpeedLatTestConfig>();
  std::mutex mu;
  base::Json saved;

  bool AddTrustPathRoutesStatus() override { return false; }
  std::string CurrentSupi() override { return ""; }
  std::string CurrentWorkspace() override { return ""; }
  std::shared_ptr<common::AlwaysConnectedConfig> GetAlwaysConnectedConfig() override { return nullptr; }
  std::string GetTalvoServer() override { return ""; }
  common::ErrorFunc GetLogUploaderFunc() override { return nullptr; }
  std::string GetServiceName() override { return "TalvoService"; }
  common::ErrorFunc GetServiceResetFunc() override { return nullptr; }
  std::shared_ptr<SpeedLatTestConfig> GetSpeedLatTestConfig() override { return tests; }
  uint32_t GetTunMtu() override { return 1400; }
  std::string GetUsername() override { return "alice"; }
  void HandleAlwaysConnectedFlag(bool) override {}
  void HandleResetServiceFlag(bool) override {}
  bool IsAllowLanTraffic() override { return false; }
  bool IsVPNConnected() override { return false; }
  std::string LastRecentConnectedServer() override { return ""; }
  void SetAlwaysConnectedConfig(std::shared_ptr<common::AlwaysConnectedConfig>) override {}
  void SetTalvoServer(const std::string&) override {}
  void SetSpeedLatTestConfig(std::shared_ptr<SpeedLatTestConfig> s) override { tests = std::move(s); }
  void SetTunMtu(uint32_t) override {}
  void UpdateAllowLanTraffic(bool) override {}
  void UpdateAutoUploadLogStatus(bool) override {}
  base::Status UpdateConfig() override {
    base::Json j = *tests;  // the record's own lock
    std::lock_guard hold(mu);
    saved = j;
    ++writes;
    return {};
  }
  void UpdateDevPosUrl(const std::string&) override {}
  void UpdateHrotFlag(bool) override {}
  void UpdateIkeServiceFlag(bool) override {}
  void UpdateUninstallCode(uint32_t) override {}
};

// Controllers stay alive for the whole program: a loop task that a test
// stopped may still be on its way out when the next test starts.
std::vector<std::shared_ptr<UEUDPServer>>& Kept() {
  static auto* v = new std::vector<std::shared_ptr<UEUDPServer>>();
  return *v;
}

// So do the tests' clocks: such a task's last line still reads the clock it
// was started under.
std::vector<std::shared_ptr<base::ManualClock>>& KeptClocks() {
  static auto* v = new std::vector<std::shared_ptr<base::ManualClock>>();
  return *v;
}

class BgTests : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    dir_ = testpeers::TestDir("bgtests_");
    fs::create_directories(dir_);
    pki_ = fakecloud::TestPki::Make(dir_.string());
    cloud_ = std::make_unique<fakecloud::FakeCloud>(pki_);
    cloud_->Handle("GET", "/ptserver", [](const fakecloud::Request& r) {
      if (r.query == "test=geo")
        return fakecloud::Reply{200, R"([{"location":"lo","ip":"127.0.0.1"}])", "application/json"};
      return fakecloud::Reply{200, R"([{"appName":"lo","domain":"127.0.0.1"}])", "application/json"};
    });
    for (const char* p : {"/ptreport", "/streport", "/diag/event"}) {
      cloud_->Handle("POST", p, [](const fakecloud::Request&) { return fakecloud::Reply{200, ""}; });
    }
    cloud_->Handle("GET", "/ip", [this](const fakecloud::Request&) {
      std::lock_guard l(echoMu_);
      std::string a = echo_.empty() ? "" : echo_.front();
      if (echo_.size() > 1) echo_.erase(echo_.begin());
      if (a.empty()) return fakecloud::Reply{500, "down"};
      return fakecloud::Reply{200, a};
    });
    cloud_->Start();
    common::TalClServer.Set(cloud_->HostUrl(""));
    common::TalClClientCACertPath.Set(pki_.ca_file);
    common::IpEchoCACertPath.Set(pki_.ca_file);
    common::IpEchoServices.Set({{cloud_->HostUrl("/ip"), 1}});
    utils::SetPingInterval(0.01);
    vici::SetViciUri("unix:///nonexistent/corvanta-bgtests.vici");
    clock_ = std::make_shared<base::ManualClock>();
    KeptClocks().push_back(clock_);
    base::SetClock(clock_);
    logs_ = std::make_shared<logger::MemoryOutput>();
    oldOut_ = logger::SetOutput(logs_);
    configer_ = std::make_shared<CountingConfiger>();
    common::userConfig.Set(configer_);
    Pending().Clear();
    srv_ = NewController();
  }

  void TearDown() override {
    for (auto& s : Kept()) {
      if (auto c = s->SpeedLatTestConfig) {
        c->StopGeoLatTest();
        c->StopAppLatTest();
        c->StopSpeedTest();
      }
    }
    // Runs still on their way finish against this test's cloud.
    WaitUntil([&] {
      return Count("Trying GeoLatencyTest") == Count("GeoLatency Test Completed") &&
             Count("Trying AppLatencyTest") == Count("AppLatencyTest is Completed");
    });
    // The stopped loops have left the clock.
    WaitUntil([&] { return clock_->Pending() == 0; });
    if (speedsrv_) speedsrv_->Stop();
    logger::SetOutput(oldOut_);
    cloud_->Stop();
    server.Set(nullptr);
    common::userConfig.Set(nullptr);
    common::TalClServer.Set(common::kDefaultTalClServer);
    common::TalClClientCACertPath.Set("");
    common::IpEchoServices.Set({});
    common::IpEchoCACertPath.Set("");
    common::PublicIp.Set("");
    common::CurrentPublicIp.Set("");
    common::VpnPublicIp.Set("");
    common::SmartServerAddr.Set("");
    speedtest::ServiceURL.Set("");
    utils::SetPingInterval(1.0);
    vici::SetViciUri(vici::kDefaultViciUri);
    base::SetClock(nullptr);
    fs::remove_all(dir_);
  }

  std::shared_ptr<UEUDPServer> NewController(bool supi = true) {
    auto config = std::make_shared<UEConfig>();
    if (supi) config->Supi = "imsi-001010000000001";
    config->IkeServer = "edge-1.corvanta.test";
    auto s = NewUDPServer(config, "0", "0");
    s->SpeedLatTestConfig = configer_->tests;
    Kept().push_back(s);
    return s;
  }

  std::shared_ptr<SpeedLatTestConfig> Record() { return configer_->tests; }

  std::size_t Count(const std::string& text) {
    std::size_t n = 0;
    for (const auto& l : logs_->Lines()) n += l.find(text) != std::string::npos;
    return n;
  }
  static bool WaitUntil(const std::function<bool()>& ok, std::chrono::milliseconds limit = 10000ms) {
    return base::Eventually(ok, limit, 5ms);
  }
  bool WaitLog(const std::string& text, std::size_t n = 1) {
    return WaitUntil([&] { return Count(text) >= n; });
  }
  // The firings logged so far, in order: "geo" or "app".
  std::vector<std::string> Firings() {
    std::vector<std::string> out;
    for (const auto& l : logs_->Lines()) {
      if (l.find("Trying GeoLatencyTest in background") != std::string::npos) out.push_back("geo");
      if (l.find("Trying AppLatencyTest in background") != std::string::npos) out.push_back("app");
    }
    return out;
  }
  std::string At(base::TimePoint t) { return base::FormatLocalTime(t, base::kTriggerTimeLayout); }
  base::TimePoint T0() { return base::ManualClock().Now(); }

  // A speed test server whose every answer but PING's moves the clock by 5 s
  // (a download takes 20 ms of real time), named to the speed test by the
  // cloud's settings and server list.
  void StartSpeedServer() {
    speedsrv_ = std::make_unique<speedsrv::Server>();
    auto clock = clock_;
    speedsrv_->SetBeforeAnswer([clock](const std::string& line) {
      if (line.starts_with("DOWNLOAD")) std::this_thread::sleep_for(20ms);
      if (!line.starts_with("PING")) clock->Advance(5 * base::Second);
    });
    speedsrv_->Start();
    cloud_->Handle("GET", "/speedtest-config.php", [](const fakecloud::Request&) {
      return fakecloud::Reply{200, speedsrv::SettingsXml("203.0.113.9", 0, 0, "Test ISP", ""), "text/xml"};
    });
    const std::string list = speedsrv::ServersXml({{.id = 1, .name = "lo", .host = speedsrv_->HostPort()}});
    cloud_->Handle("GET", "/speedtest-servers-static.php", [list](const fakecloud::Request&) {
      return fakecloud::Reply{200, list, "text/xml"};
    });
    speedtest::ServiceURL.Set(cloud_->HostUrl(""));
  }

  void Echo(std::vector<std::string> answers) {
    std::lock_guard l(echoMu_);
    echo_ = std::move(answers);
  }

  fs::path dir_;
  fakecloud::TestPki pki_;
  std::unique_ptr<fakecloud::FakeCloud> cloud_;
  std::shared_ptr<base::ManualClock> clock_;
  std::shared_ptr<logger::MemoryOutput> logs_;
  std::shared_ptr<logger::Output> oldOut_;
  std::shared_ptr<CountingConfiger> configer_;
  std::shared_ptr<UEUDPServer> srv_;
  std::unique_ptr<speedsrv::Server> speedsrv_;
  std::mutex echoMu_;
  std::vector<std::string> echo_;
  std::atomic<std::size_t> sink_{0};
};

TEST_F(BgTests, FirstLoopChoice) {
  struct Case {
    std::string name;
    std::string geoNext, appNext;  // relative seconds, "" = none
    bool allowGeo, allowApp;
    std::string wantLoop;  // "Geo", "App" or "" (nothing)
    std::string wantWait;
  } cases[] = {
      {"both empty", "", "", true, true, "Geo", "12h0m0s"},
      {"app 1 h ahead, geo 3 h ahead", "10800", "3600", true, true, "App", "1h0m0s"},
      {"geo in the past", "-100", "", true, true, "Geo", "10s"},
      {"geo off, no app time", "", "", false, true, "", ""},
      {"app first but app off", "10800", "3600", true, false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs_->Clear();
    auto rec = Record();
    const base::TimePoint now = clock_->Now();
    rec->UpdateFields([&](SpeedLatTestConfig& r) {
      r.GeoLatencyTestInterval = 43200;
      r.AppLatencyTestInterval = 43200;
      r.AllowGeoLatencyTest = c.allowGeo;
      r.AllowAppLatencyTest = c.allowApp;
      r.GeoLatNextTriggerTime = c.geoNext.empty() ? "" : At(now + base::Second * std::stoll(c.geoNext));
      r.AppLatNextTriggerTime = c.appNext.empty() ? "" : At(now + base::Second * std::stoll(c.appNext));
    });
    srv_->StartBackgroundTests();
    EXPECT_EQ(Count("StartBackgroundTests: First Timer Trigger"), c.geoNext.empty() && c.appNext.empty() ? 1u : 0u);
    if (c.wantLoop.empty()) {
      // No loop was started: nothing waits on the clock.
      EXPECT_EQ(clock_->Pending(), 0u);
      EXPECT_EQ(Count("Next GeoLatencyTest will be triggered"), 0u);
      EXPECT_EQ(Count("Next AppLatencyTest will be triggered"), 0u);
      continue;
    }
    ASSERT_TRUE(WaitLog("Next " + c.wantLoop + "LatencyTest will be triggered after " + c.wantWait + " at ["));
    if (c.wantWait == "10s") {
      EXPECT_EQ(Count("GeoLatTestTrigger was missed, trying GeoLatTest after 10s"), 1u);
    }
    // It fires at the saved time (or 10 s later), not before.
    clock_->Advance(c.wantWait == "10s" ? 9 * base::Second : base::Second * (c.wantLoop == "App" ? 3599 : 43199));
    EXPECT_EQ(clock_->NextDeadline(), clock_->Now() + base::Second) << "the loop's timer is no longer waiting";
    EXPECT_EQ(Count("Trying " + c.wantLoop + "LatencyTest in background"), 0u);
    clock_->Advance(base::Second);
    ASSERT_TRUE(WaitLog("Trying " + c.wantLoop + "LatencyTest in background"));
    ASSERT_TRUE(WaitLog(c.wantLoop + "Latency routine Stopped"));
    // End the chain this firing started.
    WaitUntil([&] {
      return Count("Trying GeoLatencyTest") == Count("GeoLatency Test Completed") &&
             Count("Trying AppLatencyTest") == Count("AppLatencyTest is Completed");
    });
    Record()->StopGeoLatTest();
    Record()->StopAppLatTest();
    WaitUntil([&] { return clock_->Pending() == 0; });
  }
}

TEST_F(BgTests, GeoFiringWritesTriggerTimesAndEndsWithoutApp) {
  Record()->UpdateFields([](SpeedLatTestConfig& r) {
    r.GeoLatencyTestInterval = 43200;
    r.AllowGeoLatencyTest = true;
  });
  srv_->StartBackgroundTests();
  ASSERT_TRUE(clock_->WaitForPending(1));
  const int writesBefore = configer_->writes;
  clock_->Advance(base::Second * 43200);
  const base::TimePoint t = clock_->Now();
  ASSERT_TRUE(WaitLog("GeoLatency routine Stopped"));
  ASSERT_TRUE(WaitLog("GeoLatency Test Completed"));
  EXPECT_EQ(configer_->writes, writesBefore + 1);
  const SpeedLatTestConfig saved(*Record());
  EXPECT_EQ(saved.GeoLatLastTriggerTime, At(t));
  EXPECT_EQ(saved.GeoLatNextTriggerTime, At(t + base::Second * 86400));
  {
    std::lock_guard l(configer_->mu);
    EXPECT_EQ(configer_->saved["geo_lat_next_trigger"], At(t + base::Second * 86400));
  }
  ASSERT_TRUE(cloud_->WaitForRequests("/ptreport", 1));
  auto reports = cloud_->Requests("/ptreport");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].query, "test=geo");
  EXPECT_NE(reports[0].body.find("\"ReportType\":\"GeoLatencyReport\""), std::string::npos);
  // No app loop follows: the geo loop ended and nothing waits on the clock.
  EXPECT_EQ(clock_->Pending(), 0u);
  EXPECT_EQ(Count("Next AppLatencyTest will be triggered"), 0u);
}

TEST_F(BgTests, WithoutSupiTheRunIsSkipped) {
  srv_ = NewController(false);
  Record()->UpdateFields([](SpeedLatTestConfig& r) {
    r.GeoLatencyTestInterval = 60;
    r.AllowGeoLatencyTest = true;
  });
  srv_->StartBackgroundTests();
  ASSERT_TRUE(clock_->WaitForPending(1));
  clock_->Advance(base::Second * 60);
  ASSERT_TRUE(WaitLog("SUPI is not set.. Skipping GeoLatencyTest"));
  ASSERT_TRUE(WaitLog("GeoLatency routine Stopped"));
  // No run was started: nothing waits on the clock, nothing was asked.
  EXPECT_EQ(clock_->Pending(), 0u);
  EXPECT_TRUE(cloud_->Requests("/ptserver").empty());
  EXPECT_TRUE(cloud_->Requests("/ptreport").empty());
}

TEST_F(BgTests, ChainAlternatesAndResumesAfterRestart) {
  Record()->UpdateFields([](SpeedLatTestConfig& r) {
    r.GeoLatencyTestInterval = 600;
    r.AppLatencyTestInterval = 600;
    r.AllowGeoLatencyTest = true;
    r.AllowAppLatencyTest = true;
  });
  srv_->StartBackgroundTests();
  for (int i = 1; i <= 4; ++i) {
    ASSERT_TRUE(WaitLog(i % 2 ? "Next GeoLatencyTest will be triggered after 10m0s"
                              : "Next AppLatencyTest will be triggered after 10m0s",
                        (i + 1) / 2));
    clock_->Advance(base::Second * 600);
    ASSERT_TRUE(WaitUntil([&] { return Firings().size() == static_cast<std::size_t>(i); }));
  }
  EXPECT_EQ(Firings(), (std::vector<std::string>{"geo", "app", "geo", "app"}));
  ASSERT_TRUE(cloud_->WaitForRequests("/ptreport", 4));
  std::vector<std::string> kinds;
  for (const auto& r : cloud_->Requests("/ptreport")) kinds.push_back(r.query);
  std::sort(kinds.begin(), kinds.end());
  EXPECT_EQ(kinds, (std::vector<std::string>{"test=app", "test=app", "test=geo", "test=geo"}));

  // The chain now waits in a geo loop for the saved time. A restart (a new
  // controller over the saved record) resumes there.
  ASSERT_TRUE(WaitLog("Next GeoLatencyTest will be triggered", 3));
  const std::string geoNext = SpeedLatTestConfig(*Record()).GeoLatNextTriggerTime;
  Record()->StopGeoLatTest();
  ASSERT_TRUE(WaitLog("received stop: Stopping GeoLatency routine"));
  WaitUntil([&] { return Count("Trying AppLatencyTest") == Count("AppLatencyTest is Completed"); });
  auto restarted = NewController();
  logs_->Clear();
  restarted->StartBackgroundTests();
  ASSERT_TRUE(WaitLog("Next GeoLatencyTest will be triggered after"));
  EXPECT_EQ(SpeedLatTestConfig(*Record()).GeoLatNextTriggerTime, geoNext);
  auto t = base::ParseLocalTime(geoNext, base::kTriggerTimeLayout);
  ASSERT_TRUE(t);
  clock_->Set(*t - base::Second);
  EXPECT_EQ(clock_->NextDeadline(), *t) << "the loop's timer is no longer waiting";
  EXPECT_TRUE(Firings().empty());
  clock_->Advance(base::Second);
  ASSERT_TRUE(WaitUntil([&] { return Firings().size() == 1; }));
  EXPECT_EQ(Firings()[0], "geo");
}

TEST_F(BgTests, ZeroIntervalsFireTenSecondsApart) {
  Record()->UpdateFields([](SpeedLatTestConfig& r) {
    r.AllowGeoLatencyTest = true;
    r.AllowAppLatencyTest = true;
  });
  srv_->StartBackgroundTests();
  // The first geo and app firings come at once (timers of 0 fall due as the
  // clock is looked at).
  ASSERT_TRUE(WaitUntil([&] {
    clock_->Advance(base::Duration::zero());
    return Firings().size() >= 2;
  }));
  for (std::size_t n = 3; n <= 5; ++n) {
    ASSERT_TRUE(WaitUntil([&] { return clock_->Pending() >= 1; }));
    clock_->Advance(9 * base::Second);
    EXPECT_EQ(clock_->NextDeadline(), clock_->Now() + base::Second) << "fired before 10 s";
    EXPECT_EQ(Firings().size(), n - 1) << "fired before 10 s";
    clock_->Advance(base::Second);
    ASSERT_TRUE(WaitUntil([&] { return Firings().size() == n; }));
  }
  EXPECT_EQ(Firings(), (std::vector<std::string>{"geo", "app", "geo", "app", "geo"}));
}

TEST_F(BgTests, SpeedLoopBetweenAppAndGeo) {
  StartSpeedServer();
  const base::TimePoint now = clock_->Now();
  Record()->UpdateFields([&](SpeedLatTestConfig& r) {
    r.GeoLatencyTestInterval = 3600;
    r.AppLatencyTestInterval = 3600;
    r.SpeedTestInterval = 1800;
    r.AllowGeoLatencyTest = true;
    r.AllowAppLatencyTest = true;
    r.AllowSpeedTest = true;
    r.AppLatNextTriggerTime = At(now + base::Second * 60);
    r.GeoLatNextTriggerTime = At(now + base::Second * 600);
  });
  srv_->StartBackgroundTests();
  ASSERT_TRUE(WaitLog("Next AppLatencyTest will be triggered after 1m0s"));
  clock_->Advance(base::Second * 60);
  ASSERT_TRUE(WaitLog("Waiting for SpeedTest Timer"));
  ASSERT_TRUE(WaitLog("AppLatency routine Stopped"));
  // The speed loop waits for its own timer, 30 min ahead.
  EXPECT_EQ(clock_->NextDeadline(), clock_->Now() + base::Second * 1800);
  EXPECT_EQ(Count("Trying Speed Test now"), 0u);
  clock_->Advance(base::Second * 1800);
  ASSERT_TRUE(WaitLog("Trying Speed Test now"));
  // The speed test's own clock moves come from the stand-in's hook.
  ASSERT_TRUE(cloud_->WaitForRequests("/streport", 1, 20000ms));
  EXPECT_NE(cloud_->Requests("/streport")[0].body.find("\"Status\":\"Success\""), std::string::npos);
  ASSERT_TRUE(WaitLog("Next GeoLatencyTest will be triggered"));
  ASSERT_TRUE(WaitLog("Waiting for SpeedTest Timer", 2));
  EXPECT_EQ(Count("Stopping SpeedTest routine"), 0u);
  // The next geo firing ends the speed loop.
  const auto geoAt =
      base::ParseLocalTime(SpeedLatTestConfig(*Record()).GeoLatNextTriggerTime, base::kTriggerTimeLayout);
  ASSERT_TRUE(geoAt);
  clock_->Set(*geoAt);
  ASSERT_TRUE(WaitLog("received stop: Stopping SpeedTest routine"));
  ASSERT_TRUE(WaitLog("Stopping SpeedTest routine"));
  EXPECT_EQ(cloud_->Requests("/streport").size(), 1u);
}

TEST_F(BgTests, UserSpeedTest) {
  StartSpeedServer();
  srv_->StartUserSpeedTest();
  ASSERT_TRUE(cloud_->WaitForRequests("/streport", 1));
  const std::string body = cloud_->Requests("/streport")[0].body;
  EXPECT_NE(body.find("\"VpnServer\":\"NA\""), std::string::npos) << body;
  EXPECT_NE(body.find("\"Status\":\"Success\""), std::string::npos) << body;
  EXPECT_EQ(Count("SpeedTest failed..ERROR:"), 0u);

  // Failing: every attempt finds no server; the pauses run on the clock.
  speedtest::ServiceURL.Set("");
  std::thread t([&] { srv_->StartUserSpeedTest(); });
  EXPECT_TRUE(WaitUntil([&] {
    clock_->Advance(base::Second);
    return Count("SpeedTest failed..ERROR:") > 0;
  }));
  t.join();
  EXPECT_EQ(
      Count(
          "SpeedTest failed..ERROR: Failed to get server list configuration..ERROR: speed-test service not configured"),
      1u);
  ASSERT_TRUE(cloud_->WaitForRequests("/streport", 2));
  // The report's task ends with its line, which reads the clock: the test
  // (and its clock) ends after it.
  ASSERT_TRUE(WaitLog("Report Successfully Sent", 2));
}

// The loops fire and wait while another task stops tests and the core reads
// and writes the record.
TEST_F(BgTests, LoopsWhileOtherTasksStopTestsAndReadTheRecord) {
  srv_ = NewController(false);  // no runs: the loops alone
  Record()->UpdateFields([](SpeedLatTestConfig& r) {
    r.GeoLatencyTestInterval = 1;
    r.AppLatencyTestInterval = 1;
    r.SpeedTestInterval = 1;
    r.AllowGeoLatencyTest = true;
    r.AllowAppLatencyTest = true;
  });
  std::atomic<bool> done{false};
  std::thread stopper([&] {
    for (int i = 0; !done; ++i) {
      if (i % 3 == 0) Record()->StopGeoLatTest();
      if (i % 3 == 1) Record()->StopSpeedTest();
      if (i % 3 == 2) Record()->StopAppLatTest();
      std::this_thread::sleep_for(3ms);
    }
  });
  std::thread reader([&] {
    while (!done) {
      const SpeedLatTestConfig copy(*Record());
      base::Json j = *Record();
      sink_ += copy.GeoLatNextTriggerTime.size() + j.size();
      (void)configer_->UpdateConfig();
    }
  });
  for (int round = 0; round < 30; ++round) {
    srv_->StartBackgroundTests();
    for (int k = 0; k < 5; ++k) {
      clock_->Advance(base::Second);
      std::this_thread::sleep_for(1ms);
    }
  }
  done = true;
  stopper.join();
  reader.join();
  // A loop that fires starts the other one while it is allowed, so a drain
  // that keeps the clock moving could go on as long as the threads lag behind
  // it: the chain is cut first, then every loop still waiting ends by its stop
  // or its timer.
  Record()->UpdateFields([](SpeedLatTestConfig& r) {
    r.AllowGeoLatencyTest = false;
    r.AllowAppLatencyTest = false;
  });
  Record()->StopGeoLatTest();
  Record()->StopAppLatTest();
  Record()->StopSpeedTest();
  // Every loop that started ended: as many "Stopped" lines as started loops.
  EXPECT_TRUE(WaitUntil([&] {
    clock_->Advance(base::Second);
    Record()->StopGeoLatTest();
    Record()->StopAppLatTest();
    return Count("Next GeoLatencyTest will be triggered") == Count("GeoLatency routine Stopped") &&
           Count("Next AppLatencyTest will be triggered") == Count("AppLatency routine Stopped");
  })) << "geo loops started "
      << Count("Next GeoLatencyTest will be triggered") << ", ended " << Count("GeoLatency routine Stopped")
      << "; app loops started " << Count("Next AppLatencyTest will be triggered") << ", ended "
      << Count("AppLatency routine Stopped") << "; clock timers pending " << clock_->Pending();
  EXPECT_GT(Count("Next GeoLatencyTest will be triggered"), 0u);
  EXPECT_GT(Count("SUPI is not set.. Skipping"), 0u);
}

// ---- The user's latency comparison ----

class UserPingTest : public BgTests {
 protected:
  void SetUp() override {
    BgTests::SetUp();
    common::SmartServerAddr.Set("smart.corvanta.test");
    sess_ = NewUESess(srv_.get(), "", std::make_shared<UEProfile>());
    srv_->SetDefUeSess(sess_);
    reader_ = std::thread([this] {
      while (auto ev = srv_->UeConfig->UeEvtRecv->Recv()) {
        std::lock_guard l(evMu_);
        events_.push_back(**ev);
      }
    });
  }
  void TearDown() override {
    srv_->UeConfig->UeEvtRecv->Close();
    reader_.join();
    srv_->CleanupDefSess();
    BgTests::TearDown();
  }
  std::vector<UeEvent> Events() {
    std::lock_guard l(evMu_);
    return events_;
  }
  std::shared_ptr<UESess> sess_;
  // Deregistration Requests started (the session has no NAS connection here).
  std::size_t Deregs() { return Count("msg=\"SendDeregReq\""); }
  std::thread reader_;
  std::mutex evMu_;
  std::vector<UeEvent> events_;
};

TEST_F(UserPingTest, TunnelUpInTime) {
  // The second run's rows come before the first run's in the one report.
  std::atomic<int> lists{0};
  cloud_->Handle("GET", "/ptserver", [&](const fakecloud::Request&) {
    return fakecloud::Reply{
        200,
        ++lists == 1 ? R"([{"location":"first","ip":"127.0.0.1"}])" : R"([{"location":"second","ip":"127.0.0.1"}])",
        "application/json"};
  });
  std::thread t([&] { srv_->StartPingTest(); });
  ASSERT_TRUE(WaitLog("Loading Best Connection[smart.corvanta.test]"));
  // The registration starts; the tunnel comes up after 4 s of clock time.
  ASSERT_TRUE(WaitUntil([&] { return sess_->GetState() == REGISTERING; }));
  // The registration start's 1 s pause, then the wait for the tunnel (beside
  // the registration timer).
  ASSERT_TRUE(WaitUntil([&] {
    clock_->Advance(100 * base::Millisecond);
    return Count("UE_LOG: Initiating IKE[taledge]") > 0;
  }));
  ASSERT_TRUE(WaitUntil([&] { return clock_->Pending() >= 2; }));
  const std::size_t waiting = clock_->Pending();
  clock_->Advance(4 * base::Second);
  // The 10-s wait for the tunnel is still on the clock: no outcome yet.
  EXPECT_EQ(clock_->Pending(), waiting);
  EXPECT_TRUE(Events().empty());
  sess_->changeUeState(PDU_ESTABLISHED);
  t.join();
  auto ev = Events();
  ASSERT_TRUE(WaitUntil([&] { return Events().size() == 1; }));
  ev = Events();
  EXPECT_EQ(ev[0].EventName, "GeoLatencyTestSuccess");
  EXPECT_EQ(ev[0].Code, 200u);
  EXPECT_EQ(ev[0].UserMsg, "geo latency test success");
  EXPECT_EQ(ev[0].DevMsg, "geo latency test is done successfully");
  EXPECT_EQ(ev[0].Data, "{}");
  auto reports = cloud_->Requests("/ptreport");
  ASSERT_EQ(reports.size(), 1u);  // the first run posted nothing
  const std::string& body = reports[0].body;
  const auto second = body.find("\"location\":\"second\"");
  const auto first = body.find("\"location\":\"first\"");
  ASSERT_NE(second, std::string::npos) << body;
  ASSERT_NE(first, std::string::npos) << body;
  EXPECT_LT(second, first);
  EXPECT_NE(body.find("\"VpnConnected\":\"yes\""), std::string::npos);
  EXPECT_EQ(Deregs(), 1u);  // after the second run
  EXPECT_EQ(sess_->GetState(), DE_REGISTERING);
}

TEST_F(UserPingTest, Failures) {
  {
    SCOPED_TRACE("tunnel never up");
    std::thread t([&] { srv_->StartPingTest(); });
    ASSERT_TRUE(WaitUntil([&] { return sess_->GetState() == REGISTERING; }));
    // The registration start's 1 s pause and the 10 s wait, on the clock.
    ASSERT_TRUE(WaitUntil([&] {
      clock_->Advance(base::Second);
      return !Events().empty();
    }));
    t.join();
    auto ev = Events();
    EXPECT_EQ(ev[0].EventName, "GeoLatencyTestFailed");
    EXPECT_EQ(ev[0].Code, 408u);
    EXPECT_EQ(ev[0].UserMsg, "geo latency test failed");
    EXPECT_EQ(ev[0].DevMsg, "VPN connect Timeout");
    EXPECT_EQ(Deregs(), 1u);  // REGISTERING is not IDLE
  }
  {
    SCOPED_TRACE("server list answering 500");
    sess_->changeUeState(IDLE);
    Pending().Clear();
    cloud_->Handle("GET", "/ptserver", [](const fakecloud::Request&) { return fakecloud::Reply{500, "down"}; });
    logs_->Clear();
    srv_->StartPingTest();
    ASSERT_TRUE(WaitUntil([&] { return Events().size() == 2; }));
    auto ev = Events()[1];
    EXPECT_EQ(ev.EventName, "GeoLatencyTestFailed");
    EXPECT_EQ(ev.Code, 408u);
    EXPECT_EQ(ev.DevMsg, "Server returned Response[500]: down");
    EXPECT_EQ(sess_->GetState(), IDLE);  // no registration started
    EXPECT_EQ(Count("UEUDPServer: StartRegisterSessionWithIKE"), 0u);
    EXPECT_EQ(Deregs(), 0u);
  }
}

// ---- The VPN-bypass check ----

class VpnBypass : public UserPingTest {
 protected:
  void SetUp() override {
    UserPingTest::SetUp();
    common::PublicIp.Set("198.51.100.7");
    common::TalEdgeAddress.Set("203.0.113.5");
    common::UserInfo info;
    info.Supi = "imsi-001010000000001";
    common::Info.Set(info);  // the collector's events carry the identity
    sess_->changeUeState(PDU_ESTABLISHED);
  }
  void TearDown() override {
    common::Info.Set({});
    common::TalEdgeAddress.Set("");
    UserPingTest::TearDown();
  }
  // Runs the check, moving the clock through its waits; `midway` runs after
  // the given probe.
  void Run(int midwayAfter = 0, std::function<void()> midway = nullptr) {
    std::atomic<bool> done{false};
    std::thread t([&] {
      CheckVpnBypass();
      done = true;
    });
    ASSERT_TRUE(clock_->WaitForPending(1));
    clock_->Advance(30 * base::Second);
    for (int probe = 1; probe <= 6 && !done; ++probe) {
      WaitUntil([&] { return done || clock_->Pending() >= 1; });
      if (probe == midwayAfter && midway) midway();
      clock_->Advance(20 * base::Second);
    }
    t.join();
  }
};

TEST_F(VpnBypass, AllowEntrySkipsTheCheck) {
  auto* acl = common::GetAccessControlInstance();
  ASSERT_TRUE(acl->IsAllowListEmpty()) << "another test left an Allow entry";
  acl->WithoutAclHandler();
  for (auto kind : {0, 1, 2}) {
    if (kind == 0) acl->WithIP(true, "t", {"192.0.2.1"});
    if (kind == 1) acl->WithDomains(true, {"example.test"});
    if (kind == 2) acl->Allow.AppId = common::AccessMap{{"app.exe", {}}};  // no other task reads it here
    ASSERT_FALSE(acl->IsAllowListEmpty());
    logs_->Clear();
    CheckVpnBypass();
    EXPECT_EQ(Count("Only SPA is Enabled, Include list not empty. No Check for Vpn bypass"), 1u);
    EXPECT_EQ(clock_->Pending(), 0u);
    if (kind == 0) acl->WithoutIP(true, {"192.0.2.1"});
    if (kind == 1) acl->WithoutDomains(true, {"example.test"});
    if (kind == 2) acl->Allow.AppId.reset();
    ASSERT_TRUE(acl->IsAllowListEmpty());
  }
  EXPECT_TRUE(cloud_->Requests("/ip").empty());
}

TEST_F(VpnBypass, SixProbesSeeingThePublicAddressRelease) {
  Echo({"198.51.100.7"});
  Run();
  EXPECT_EQ(cloud_->Requests("/ip").size(), 6u);
  EXPECT_EQ(Count("msg=\"SendPDURelReq\""), 1u);
  ASSERT_TRUE(WaitUntil([&] { return Events().size() == 1; }));
  auto ev = Events()[0];
  EXPECT_EQ(ev.EventName, "DataSessionReleased");
  EXPECT_EQ(ev.Code, 300u);
  EXPECT_EQ(ev.UserMsg, "Packets are getting Bypassed");
  EXPECT_EQ(ev.DevMsg, "Packets are getting Bypassed");
  ASSERT_TRUE(cloud_->WaitForRequests("/diag/event", 1));
  const std::string body = cloud_->Requests("/diag/event")[0].body;
  for (const char* want :
       {"Traffic Bypassing", "Packets are getting Bypassed", "198.51.100.7", "203.0.113.5", "UeEvent"}) {
    EXPECT_NE(body.find(want), std::string::npos) << want << " in " << body;
  }
  EXPECT_EQ(common::VpnPublicIp.Get(), "");
  EXPECT_EQ(Count("Packets are getting Bypassed !!!,Calling SendPDURelReq() to disconnect VPN."), 1u);
}

TEST_F(VpnBypass, OtherAddressOrNoAnswerKeepsTheSession) {
  struct Case {
    std::string name;
    std::vector<std::string> echo;
    std::string vpnIp;
  } cases[] = {
      {"public, then another address", {"198.51.100.7", "192.0.2.44"}, "192.0.2.44"},
      {"every read failing", {""}, ""},
      {"another address, then failures", {"192.0.2.45", ""}, "192.0.2.45"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    common::VpnPublicIp.Set("");
    common::CurrentPublicIp.Set("");
    Echo(c.echo);
    Run();
    EXPECT_TRUE(Pending().Calls("SendPDURelReq").empty());
    EXPECT_EQ(common::VpnPublicIp.Get(), c.vpnIp);
    EXPECT_EQ(common::CurrentPublicIp.Get(), c.vpnIp);
  }
  EXPECT_EQ(Count("CheckVpnBypass:Failed to Get Current Public Ip on system. Will try again"), 6u + 5u);
  EXPECT_TRUE(Events().empty());
  EXPECT_TRUE(cloud_->Requests("/diag/event").empty());
}

TEST_F(VpnBypass, SessionLeavingEstablishedEndsWithoutRelease) {
  Echo({"198.51.100.7"});
  Run(2, [&] { sess_->changeUeState(PDU_RELEASING); });
  EXPECT_EQ(cloud_->Requests("/ip").size(), 2u);  // the remaining probes passed at once
  EXPECT_TRUE(Pending().Calls("SendPDURelReq").empty());
  EXPECT_TRUE(Events().empty());
}

// The check belongs to the PDU session it started in: once that session
// ended, the check ends at its next wake without another probe, and a new PDU
// session of the same UE soon after does not bring the earlier check's
// probes back.
TEST_F(VpnBypass, CheckEndsWithItsPduSession) {
  struct Case {
    std::string name;
    std::vector<UEState> after;  // the states the session goes through after the second probe
  } cases[] = {
      {"released", {PDU_RELEASING}},
      {"released, then a new PDU session", {PDU_RELEASING, PDU_ESTABLISHED}},
      {"cleaned up, then connected again", {IDLE, REGISTERING, PDU_ESTABLISHED}},
  };
  Echo({"198.51.100.7"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sess_->changeUeState(PDU_ESTABLISHED);
    const std::size_t probes0 = cloud_->Requests("/ip").size();
    std::atomic<bool> done{false};
    std::thread t([&] {
      CheckVpnBypass(sess_);
      done = true;
    });
    ASSERT_TRUE(clock_->WaitForPending(1));
    clock_->Advance(30 * base::Second);
    ASSERT_TRUE(WaitUntil([&] { return clock_->Pending() >= 1; }));  // after the first probe
    clock_->Advance(20 * base::Second);
    ASSERT_TRUE(WaitUntil([&] { return clock_->Pending() >= 1 && cloud_->Requests("/ip").size() == probes0 + 2; }));
    for (UEState st : c.after) sess_->changeUeState(st);
    clock_->Advance(20 * base::Second);  // its next wake
    EXPECT_TRUE(WaitUntil([&] { return done.load(); })) << "the check outlived its PDU session";
    t.join();
    EXPECT_EQ(clock_->Pending(), 0u);
    clock_->Advance(200 * base::Second);
    EXPECT_EQ(cloud_->Requests("/ip").size(), probes0 + 2);
    EXPECT_TRUE(Pending().Calls("SendPDURelReq").empty());
    EXPECT_TRUE(Events().empty());
  }
}

// ---- Waiting for a state ----

TEST_F(UserPingTest, StateWaitEndsAtTheChange) {
  std::atomic<bool> reached{false};
  std::thread t([&] { reached = WaitForState(sess_, PDU_ESTABLISHED, 10 * base::Second); });
  ASSERT_TRUE(clock_->WaitForPending(1));
  sess_->changeUeState(REGISTERING);
  // Another state leaves the wait on the clock.
  EXPECT_EQ(clock_->Pending(), 1u);
  EXPECT_FALSE(reached);
  sess_->changeUeState(PDU_ESTABLISHED);
  t.join();
  EXPECT_TRUE(reached);
  // Already there: at once; never reached: after the limit of clock time.
  EXPECT_TRUE(WaitForState(sess_, PDU_ESTABLISHED, 10 * base::Second));
  std::thread u([&] { reached = WaitForState(sess_, IDLE, 10 * base::Second); });
  ASSERT_TRUE(clock_->WaitForPending(1));
  clock_->Advance(10 * base::Second);
  u.join();
  EXPECT_FALSE(reached);
}

}  // namespace
}  // namespace app
