// The IKE daemon under the service's supervisor, with the real charon as
// charon-svc. Each test runs in a network namespace of its own (so the kill
// by name and the daemon's ports touch nothing outside it) and on a manual
// clock that a pump moves forward while a task sleeps.
#include "talue/service/ikedaemon.h"

#include "talue/service/testing/ikedaemon_fixture.h"
#include "talue/service/testing/root_parts.h"

namespace {

using namespace ikedaemon_testing;

TEST_F(IkeDaemonTest, BringUpStartsTheDaemonAndReleasesTheSignalOnce) {
  // A controller for the event listeners; the record says "connected".
  auto srv = app::NewUDPServer(std::make_shared<app::UEConfig>(), "0", "0");
  talue::GetUserConfig()->With([](auto& c) { c.Connected = true; });
  std::atomic<bool> waited{false};
  std::thread waiter([&] {
    talue::WaitIpsecStarted();
    waited = true;
  });
  BringUp(false);
  waiter.join();
  EXPECT_TRUE(waited);
  EXPECT_FALSE(talue::IpsecStartedPending());
  // A later waiter never waits.
  std::thread later([] { talue::WaitIpsecStarted(); });
  later.join();

  // The steps in order with their lines.
  std::vector<std::string> order = {"Starting IPSec",
                                    "Stoping charon daemon if running ",
                                    "StopIPSec Called",
                                    "Remove charon-svc srr = [service charon-svc is not installed]",
                                    "charon-svc Installation Successful",
                                    "charon-svc Started Successful",
                                    "Charon is in Running state = [4]",
                                    "IpSecStarted :MD",
                                    "IPSec Started"};
  int last = -1;
  for (const auto& line : order) {
    int at = IndexOf(line);
    EXPECT_GT(at, last) << line;
    last = at;
  }
  EXPECT_TRUE(Running());
  EXPECT_TRUE(Answers());
  EXPECT_TRUE(talue::servicesIsReady);
  // The socket and its folder are root's only.
  struct stat st {};
  ASSERT_EQ(::stat((root_ / "data/run").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((root_ / "data/run/charon.vici").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The record of charon-svc.
  auto cfg = svc::Manager().Open(talue::talvoIPSecSvc);
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->args, (std::vector<std::string>{"is", "auto-started"}));
  EXPECT_EQ(cfg->ready_check, Uri());
  auto has = [&](const std::string& kv) { return std::find(cfg->env.begin(), cfg->env.end(), kv) != cfg->env.end(); };
  EXPECT_TRUE(has("STRONGSWAN_CONF=" + (root_ / "data/conf/charon/strongswan.conf").string()));
  EXPECT_TRUE(has("NWU_MODE=client"));
  EXPECT_TRUE(has("EAP5G_CLIENT_PORT=" + app::UeSimPort()));
  EXPECT_TRUE(has("NWU_SVCVICI_CLIENT_PORT=" + app::UeSimSvcViciPort()));
  // Four event listeners hold sessions on the daemon's socket.
  ASSERT_NE(talue::IkeEventManager(), nullptr);
  EXPECT_TRUE(Eventually([&] {
    auto ss = platform::Run("ss", {"-x", "state", "connected"});
    if (!ss) return false;
    int n = 0;
    for (std::size_t p = ss->out.find("charon.vici"); p != std::string::npos; p = ss->out.find("charon.vici", p + 1))
      ++n;
    return n >= 4;
  }));
  // The UI heard of the released session first.
  auto first = events_->Next();
  ASSERT_TRUE(first);
  auto j = base::ParseJson(*first);
  ASSERT_TRUE(j);
  EXPECT_EQ((*j)["args"]["event"]["EventID"], "DataSessionReleased");
  EXPECT_EQ((*j)["args"]["event"]["Code"], 300);
  EXPECT_EQ((*j)["args"]["event"]["DevMsg"], "IKE connection is DOWN");
  EXPECT_TRUE(exits_.Get().empty());
  (void)srv;
}

TEST_F(IkeDaemonTest, SocketRefusesAnotherUser) {
  BringUp();
  ASSERT_TRUE(Answers());
  auto r = platform::Run("setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups", "swanctl", "--version",
                                     "--daemon", "--uri", Uri()});
  ASSERT_TRUE(r);
  EXPECT_NE(r->exit_code, 0);
}

// A program that never answers on the readiness endpoint: a sleeper linked
// as charon-svc.
class NotReadyTest : public IkeDaemonTest {
 protected:
  void SetUp() override {
    program_ = "/bin/sleep";
    port_ = FreeTcpPort();
    IkeDaemonTest::SetUp();
    if (IsSkipped()) return;
    // sleep reads "is auto-started manual-started" as bad arguments; a
    // script in its place keeps running.
    fs::remove(root_ / "app/bin/charon-svc");
    std::ofstream(root_ / "app/bin/charon-svc") << "#!/bin/sh\nexec sleep 600\n";
    fs::permissions(root_ / "app/bin/charon-svc", fs::perms::owner_all);
    ::setenv("CORVANTA_CHARON_VICI", ("tcp://127.0.0.1:" + std::to_string(port_)).c_str(), 1);
  }
  int port_ = 0;
};

TEST_F(NotReadyTest, NeverRunningEndsTheProcessAfterTheSeventhPoll) {
  EXPECT_FALSE(BringUp());
  EXPECT_EQ(exits_.Get(), std::vector<std::string>{"1"});
  EXPECT_EQ(CountPrefix("Charon state = "), 6);
  EXPECT_EQ(CountPrefix("############# Failed to connect to charon service err = [<nil>] or state is not running [2]"),
            1);
  EXPECT_EQ(log_.Count("############# Talvo Service will restart ############## "), 1);
  EXPECT_FALSE(talue::servicesIsReady);
}

TEST_F(NotReadyTest, ReadyAtTheSeventhPollGoesOn) {
  StartPump();
  int listener = -1;
  std::thread w([] { talue::WaitIpsecStarted(); });
  std::thread t([] { talue::StartIPSec(); });
  // Opens the endpoint once the sixth poll has failed.
  ASSERT_TRUE(Eventually([&] { return CountPrefix("Charon state = ") == 6; }, 60s));
  pump_->Pause(true);
  listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port_);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(listener, 16), 0);
  pump_->Pause(false);
  t.join();
  w.join();
  ::close(listener);
  EXPECT_TRUE(exits_.Get().empty());
  EXPECT_EQ(CountPrefix("Charon state = "), 6);
  EXPECT_GE(IndexOf("Charon is in Running state = [4]"), 0);
  EXPECT_TRUE(talue::servicesIsReady);
  EXPECT_FALSE(talue::IpsecStartedPending());
}

TEST_F(NotReadyTest, WaitUntilRunningMarksConnectedAndResets) {
  StartPump();
  talue::ReStartIpSec();
  EXPECT_TRUE(talue::CharonInRuningState());  // returns only because the exit function does
  EXPECT_EQ(exits_.Get(), std::vector<std::string>{"1"});
  EXPECT_EQ(ConfFile().value("connected", false), true);
  EXPECT_GE(IndexOf("Ipsec fail to start, Resetting All SVC !"), 0);
  EXPECT_GT(IndexOf("User requested for ResetService"), IndexOf("Ipsec fail to start, Resetting All SVC !"));
  EXPECT_GE(IndexOf("Resetting All svc !!!"), 0);
  EXPECT_TRUE(talue::isResetService);
  // STOP_IPSEC.sh stopped the service's process.
  EXPECT_TRUE(Eventually([&] { return Pid() == 0; }));
}

TEST_F(IkeDaemonTest, MonitorRestartsACrashedDaemonWithoutReconnect) {
  auto pki = fakecloud::TestPki::Make((root_ / "pki").string());
  fakecloud::FakeCloud cloud(pki);
  cloud.Start();
  common::TalClServer.Set(cloud.HostUrl(""));
  common::TalClClientCACertPath.Set(pki.ca_file);
  common::UserInfo u;
  u.Supi = "imsi-001010000000001";
  common::Info.Set(u);
  auto srv = app::NewUDPServer(std::make_shared<app::UEConfig>(), "0", "0");
  BringUp();
  ASSERT_TRUE(Running());
  int before = Pid();
  std::thread mon([] { talue::MonitorCharonSvcStatus(); });
  ASSERT_EQ(::kill(before, SIGKILL), 0);
  ASSERT_TRUE(Eventually([&] { return CountPrefix("After Charon Restart DataAdaptorIndex") == 1; }, 60s));
  EXPECT_TRUE(Running());
  EXPECT_NE(Pid(), before);
  EXPECT_TRUE(Answers());
  EXPECT_EQ(rec_.Count("TryReconnect"), 0);
  EXPECT_EQ(rec_.Count("CloseCheckInternetStatus"), 1);
  EXPECT_TRUE(talue::servicesIsReady);
  EXPECT_FALSE(talue::IkeEventManager()->CharonDown());
  EXPECT_FALSE(talue::monIpSecCheckOn);
  ASSERT_TRUE(cloud.WaitForRequests("/diag/event", 1));
  EXPECT_NE(cloud.Requests("/diag/event")[0].body.find("Charon-svc is stopped/crash"), std::string::npos);
  // The monitor ends once a reset has begun.
  talue::isResetService = true;
  mon.join();
  EXPECT_GE(IndexOf("MonitorCharonSvcStatus:isResetService [true] returning from MonitorCharonSvcStatus"), 0);
  common::Info.Set({});
  common::TalClServer.Set(common::kDefaultTalClServer);
  common::TalClClientCACertPath.Set("");
  (void)srv;
}

TEST_F(IkeDaemonTest, MonitorReconnectsWhenAlwaysConnected) {
  talue::GetUserConfig()->With([](auto& c) { c.AlwaysConnected = true; });
  auto srv = app::NewUDPServer(std::make_shared<app::UEConfig>(), "0", "0");
  BringUp();
  int before = Pid();
  std::thread mon([] { talue::MonitorCharonSvcStatus(); });
  ASSERT_EQ(::kill(before, SIGKILL), 0);
  ASSERT_TRUE(Eventually([&] { return CountPrefix("After Charon Restart DataAdaptorIndex") == 1; }, 60s));
  talue::isResetService = true;
  mon.join();
  auto calls = rec_.Get();
  // Adapters (data, then control) restarted before the reconnect.
  std::vector<std::string> tail(calls.end() - 3, calls.end());
  EXPECT_EQ(tail[0].rfind("RestartAdapater", 0), 0u);
  EXPECT_EQ(tail[1].rfind("RestartAdapater", 0), 0u);
  EXPECT_EQ(tail[2], "TryReconnect");
  EXPECT_TRUE(talue::servicesIsReady);
  EXPECT_FALSE(talue::IkeEventManager()->CharonDown());
  EXPECT_NE(Pid(), before);
  (void)srv;
}

TEST_F(IkeDaemonTest, CheckReturnsAtOnceWhileTheMonitorRecovers) {
  auto cfg = std::make_shared<app::UEConfig>();
  auto srv = app::NewUDPServer(cfg, "0", "0");
  cfg->ViciErrorEvent = true;
  talue::monIpSecCheckOn = true;
  talue::CheckIpSecStatus();
  EXPECT_TRUE(cfg->ViciErrorEvent);
  EXPECT_GE(
      IndexOf("CheckIpSecStatus:MonitorCharonSvcStatus is already detected charon is down, returning from here ."), 0);
  talue::monIpSecCheckOn = false;
  talue::viciErrorEventCheckOn = true;
  talue::CheckIpSecStatus();
  EXPECT_TRUE(cfg->ViciErrorEvent);
  EXPECT_GE(IndexOf("CheckIpSecStatus:viciErrorEventCheckOn = [true] Already in progress returning from here"), 0);
}

TEST_F(IkeDaemonTest, CheckRecoversFromARefusedProbe) {
  auto cfg = std::make_shared<app::UEConfig>();
  cfg->IpSecStatus = talue::CurrentRoot()->checkIpSecStatus;  // an error event starts the check, as in the service
  auto srv = app::NewUDPServer(cfg, "0", "0");
  BringUp();
  int before = Pid();
  const int subscribed = Registrations();  // listeners on the daemon now (none if an earlier case ended them)
  cfg->ViciErrorEvent = true;
  // The service's client endpoint is closed; the daemon runs.
  ClosedUntilRestart();
  talue::CheckIpSecStatus();
  EXPECT_GE(IndexOf("Vpn Was not connected"), 0);
  // The listeners subscribe again to the restarted daemon on their own time;
  // one whose session the starting daemon drops reports an error, which sets
  // the flag again and starts a check of its own that finds the daemon well
  // and clears it. The state is read once each is back and no check runs.
  EXPECT_TRUE(Eventually(
      [&] {
        return Registrations() >= 2 * subscribed && !cfg->ViciErrorEvent && !talue::viciErrorEventCheckOn;
      },
      60s))
      << LogText();
  EXPECT_TRUE(Running());
  EXPECT_NE(Pid(), before);
  EXPECT_TRUE(talue::servicesIsReady);
  EXPECT_FALSE(talue::IkeEventManager()->CharonDown());
  EXPECT_EQ(rec_.Count("TryReconnect"), 0);
}

TEST_F(IkeDaemonTest, CheckAfterAFailedListingWaitsAndClearsTheFlags) {
  auto srv = app::NewUDPServer(std::make_shared<app::UEConfig>(), "0", "0");
  BringUp();
  int before = Pid();
  talue::isGetIkeConnFail = true;
  ClosedUntilRestart();
  talue::CheckIpSecStatus();
  EXPECT_FALSE(talue::isGetIkeConnFail);
  EXPECT_EQ(rec_.Count("TryReconnect"), 1);
  EXPECT_TRUE(talue::servicesIsReady);
  EXPECT_FALSE(talue::IkeEventManager()->CharonDown());
  EXPECT_TRUE(Running());
  EXPECT_NE(Pid(), before);
}

TEST_F(IkeDaemonTest, CheckRestartsWhenTheSaListingFails) {
  BringUp();
  int before = Pid();
  // Connects, then closes every session before a reply.
  vici::testing::FakeServer fake([](vici::testing::FakeConn& c) {
    (void)c.Read();
    c.Close();
  });
  vici::testing::UriScope failing("tcp://127.0.0.1:" + std::to_string(fake.Port()));
  talue::CheckIpSecStatus();
  EXPECT_GE(IndexOf("Charon swanctl is failing - Restarting charon ..."), 0);
  EXPECT_TRUE(Running());
  EXPECT_NE(Pid(), before);
  EXPECT_TRUE(talue::servicesIsReady);
}

TEST_F(IkeDaemonTest, CheckAllGoodReconnectsOnlyWhenAlwaysConnected) {
  BringUp();
  // A daemon that serves requests: one just started can drop a connection
  // that came before it took its socket's first ones ("Transport endpoint is
  // not connected"), which the check rightly takes for a failing daemon.
  ASSERT_TRUE(Eventually([&] { return Answers(); }));
  int before = Pid();
  talue::CheckIpSecStatus();
  EXPECT_GE(IndexOf("-------IpSec Running Ok------"), 0) << LogText();
  EXPECT_EQ(rec_.Count("TryReconnect"), 0);
  talue::GetUserConfig()->With([](auto& c) { c.AlwaysConnected = true; });
  talue::CheckIpSecStatus();
  EXPECT_EQ(rec_.Count("TryReconnect"), 1);
  EXPECT_EQ(Pid(), before);
}

TEST_F(IkeDaemonTest, StopKillsByNameWhenRemovalFails) {
  StartPump();
  // A daemon running as charon-svc with no service record.
  ASSERT_TRUE(talue::PrepareStrongswanConf());
  auto pid = platform::Spawn((root_ / "app/bin/charon-svc").string(), {},
                             {.env = {{"STRONGSWAN_CONF", (root_ / "data/conf/charon/strongswan.conf").string()}}});
  ASSERT_TRUE(pid);
  ASSERT_TRUE(Eventually([&] { return Answers(); }));
  ASSERT_TRUE(platform::registry::SetString(svc::ServiceKey(talue::talvoIPSecSvc), "DisplayName", "charon-svc"));
  ASSERT_TRUE(platform::registry::SetString(svc::EventSourceKey(talue::talvoIPSecSvc), "EventMessageFile", "x"));
  talue::StopIPSec();
  EXPECT_GE(IndexOf("Killing ipSec"), 0);
  EXPECT_TRUE(Eventually([&] {
    return !fs::exists("/proc/" + std::to_string(*pid)) ||
           platform::ReadFile("/proc/" + std::to_string(*pid) + "/stat")->find(") Z") != std::string::npos;
  }));
  EXPECT_FALSE(platform::registry::KeyExists(svc::ServiceKey(talue::talvoIPSecSvc)));
  EXPECT_FALSE(platform::registry::KeyExists(svc::EventSourceKey(talue::talvoIPSecSvc)));
}

TEST_F(IkeDaemonTest, ResetWhileConnectedDisconnectsStopsTheDaemonAndExits) {
  auto srv = app::NewUDPServer(std::make_shared<app::UEConfig>(), "0", "0");
  BringUp();
  int pid = Pid();
  std::thread mon([] { talue::MonitorCharonSvcStatus(); });
  root_testing::SetPart(&talue::Root::connStatus, [] { return std::string("SessionConnected"); });
  auto t0 = clock_->Now();
  EXPECT_TRUE(talue::ResetService());
  root_testing::SetPart(&talue::Root::connStatus, nullptr);
  mon.join();
  EXPECT_EQ(exits_.Get(), std::vector<std::string>{"1"});
  auto calls = rec_.Get();
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(calls[0], "Disconnect");
  EXPECT_EQ(calls[1].rfind("RestartAdapater", 0), 0u);
  EXPECT_EQ(calls[2].rfind("RestartAdapater", 0), 0u);
  EXPECT_GE(clock_->Now() - t0, 8 * base::Second);  // 5 s after the disconnect, 3 s after the script
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid) + "/cmdline") &&
               platform::ReadFile("/proc/" + std::to_string(pid) + "/stat")->find(") Z") == std::string::npos);
  EXPECT_GE(IndexOf("MonitorCharonSvcStatus:isResetService [true] returning from MonitorCharonSvcStatus"), 0);
}

TEST_F(IkeDaemonTest, IkeExtScriptsFollowTheSetting) {
  const auto marker = root_ / "data/run/IKEEXT.stopped";
  talue::StopIKEEXTSvc();
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_LT(IndexOf("Calling StopIKEEXTSvc."), 0);
  talue::GetUserConfig()->With([](auto& c) { c.EnableIkeExtSvc = true; });
  talue::StopIKEEXTSvc();
  EXPECT_TRUE(fs::exists(marker));
  talue::StartIKEEXTSvc();
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_GE(IndexOf("Calling StopIKEEXTSvc."), 0);
  EXPECT_GE(IndexOf("StartIKEEXTSvc."), 0);
  // A missing script is logged; the caller goes on.
  fs::remove(root_ / "app/STOP_IKEEXT.sh");
  talue::StopIKEEXTSvc();
  EXPECT_EQ(CountPrefix("Error:STOP_IKEEXT.bat = ["), 1);
}

}  // namespace
