// Session control: the address choice over fixture pings, the connect's
// failures with their events, the reset after six refused connects, and a
// connect against the real charon under the service's supervisor.
#include "talue/service/sessionctl.h"

#include "talue/service/testing/ikedaemon_fixture.h"
#include "talue/service/testing/root_parts.h"
#include "tools/testpeers/testpki.h"
#include "ueapp/app/session.h"
#include "ueapp/app/testing/session_testing.h"
#include "ueapp/common/acl.h"
#include "ueapp/common/alwaysconnected.h"

namespace {

using namespace ikedaemon_testing;

// ---- getIp over fixture results ----

struct IpCase {
  std::string name;
  std::vector<std::string> addrs;
  // An address missing from this map counts as silent, because the ping part returns a default
  // PingResult for it.
  std::map<std::string, talue::PingResult> pings;
  std::string want;
};

TEST(GetIp, ChoosesByPing) {
  const std::vector<IpCase> cases = {
      {"one IPv4", {"192.0.2.1"}, {}, "192.0.2.1"},
      {"one IPv6", {"2001:db8::1"}, {}, "2001:db8::1"},
      {"lowest minimum wins",
       {"192.0.2.1", "192.0.2.2", "192.0.2.3"},
       {{"192.0.2.1", {true, 9}}, {"192.0.2.2", {true, 3}}, {"192.0.2.3", {true, 5}}},
       "192.0.2.2"},
      {"earlier on a tie",
       {"192.0.2.1", "192.0.2.2"},
       {{"192.0.2.1", {true, 4}}, {"192.0.2.2", {true, 4}}},
       "192.0.2.1"},
      {"silent address ranked last",
       {"192.0.2.1", "192.0.2.2"},
       {{"192.0.2.1", {false, 0}}, {"192.0.2.2", {true, 40}}},
       "192.0.2.2"},
      {"none answering: the first IPv4",
       {"2001:db8::1", "192.0.2.7", "192.0.2.8"},
       {{"192.0.2.7", {false, 0}}, {"192.0.2.8", {false, 0}}},
       "192.0.2.7"},
      {"all IPv6: the first", {"2001:db8::1", "2001:db8::2"}, {}, "2001:db8::1"},
      {"IPv4-mapped counts as IPv4", {"2001:db8::1", "::ffff:192.0.2.9"}, {{"192.0.2.9", {true, 1}}}, "192.0.2.9"},
      {"none", {}, {}, ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> pinged;
    root_testing::SetPart(&talue::Root::resolve, [&](const std::string&) { return base::Result<std::vector<std::string>>(c.addrs); });
    // The fixture keeps each address that getIp hands to the pinger, so the loop can check
    // afterwards which ones were tried.
    root_testing::SetPart(&talue::Root::ping, [&](const std::string& a) {
      pinged.push_back(a);
      auto it = c.pings.find(a);
      return it == c.pings.end() ? talue::PingResult{} : it->second;
    });
    auto r = talue::getIp("edge.example");
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(*r, c.want) << c.name;
    // A colon occurs in IPv6 text and not in dotted IPv4, so this proves that no IPv6 address,
    // mapped ones included, reached the IPv4 pinger.
    for (const auto& p : pinged) EXPECT_EQ(p.find(':'), std::string::npos) << c.name << ": pinged " << p;
  }
  // The lambdas refer to locals of the loop body, so they must leave the root before another test
  // resolves a name.
  root_testing::SetPart(&talue::Root::resolve, nullptr);
  root_testing::SetPart(&talue::Root::ping, nullptr);
}

// getIp runs in its own thread while this one moves the manual clock, so the retry waits cost no
// real time and the gaps between lookups can be compared exactly.
TEST(GetIp, SixLookupsOneSecondApart) {
  auto clock = std::make_shared<base::ManualClock>();
  base::SetClock(clock);
  vici::testing::LogCapture log;
  std::vector<base::TimePoint> at;
  root_testing::SetPart(&talue::Root::resolve, [&](const std::string& h) -> base::Result<std::vector<std::string>> {
    at.push_back(clock->Now());
    return base::Failf("lookup {}: Name or service not known", h);
  });
  base::Result<std::string> r = std::string();
  std::thread t([&] { r = talue::getIp("nowhere.invalid"); });
  // Six lookups have five waits between them. Waiting for the pending timer first matters: an
  // Advance made before the thread has begun its wait would not count for it, and the thread would
  // then sleep on.
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(clock->WaitForPending(1));
    clock->Advance(base::Second);
  }
  // `r` and `at` are written by the other thread without a lock, so they may be read only after
  // the join.
  t.join();
  root_testing::SetPart(&talue::Root::resolve, nullptr);
  base::SetClock(nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "lookup nowhere.invalid: Name or service not known");
  ASSERT_EQ(at.size(), 6u);
  for (std::size_t i = 1; i < at.size(); ++i) EXPECT_EQ(at[i] - at[i - 1], base::Second);
  EXPECT_TRUE(
      log.Has("Try[0]: Failed to resolve[nowhere.invalid] ERROR: lookup nowhere.invalid: Name or service not known"));
  // The tries are numbered from 0, so the sixth lookup logs Try[5], and the closing line counts
  // the 5 retries that followed the first one.
  EXPECT_TRUE(
      log.Has("Try[5]: Failed to resolve[nowhere.invalid] ERROR: lookup nowhere.invalid: Name or service not known"));
  EXPECT_TRUE(log.Has("Giving up host resolution after 5 retries"));
}

// A real ping in a namespace: the answering veth peer wins over a
// blackholed address listed first.
TEST(GetIp, AnsweringPeerWinsInANamespace) {
  REQUIRE_PEER(::geteuid() == 0, "root (network namespaces)");
  REQUIRE_PEER(platform::HaveProgram("ping"), "iputils-ping");
  // From here on this thread, and the programs it starts, live in a fresh network namespace, so
  // the addresses and the blackhole route stay out of the host's own network.
  ASSERT_EQ(::unshare(CLONE_NEWNET), 0);
  // The process id in the name keeps test runs at the same time from using the same namespace.
  const std::string peer = "cvsp" + std::to_string(::getpid());
  ASSERT_TRUE(platform::Run("ip", {"netns", "add", peer}));
  auto run = [](std::vector<std::string> a) {
    auto r = platform::Run("ip", a);
    return r && r->exit_code == 0;
  };
  bool ok = run({"link", "set", "lo", "up"}) && run({"link", "add", "v0", "type", "veth", "peer", "name", "v1"}) &&
            run({"link", "set", "v1", "netns", peer}) && run({"addr", "add", "198.51.100.1/24", "dev", "v0"}) &&
            run({"link", "set", "v0", "up"}) && run({"-n", peer, "addr", "add", "198.51.100.2/24", "dev", "v1"}) &&
            run({"-n", peer, "link", "set", "v1", "up"}) && run({"route", "add", "blackhole", "203.0.113.9/32"});
  if (ok) {
    root_testing::SetPart(&talue::Root::resolve, [](const std::string&) {
      return base::Result<std::vector<std::string>>(std::vector<std::string>{"203.0.113.9", "198.51.100.2"});
    });
    auto r = talue::getIp("edge.example");
    root_testing::SetPart(&talue::Root::resolve, nullptr);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, "198.51.100.2");
  }
  (void)platform::Run("ip", {"netns", "del", peer});
  // A failed setup is reported only now, after the peer namespace has been deleted, since an
  // ASSERT returns from the test at once.
  ASSERT_TRUE(ok);
}

// ---- Connect, Disconnect, Logout, Config in the daemon's world ----

class SessionTest : public IkeDaemonTest {
 protected:
  void SetUp() override {
    IkeDaemonTest::SetUp();
    // A skip in the base fixture only returns from the base's SetUp, so it has to be checked here
    // before the rest runs.
    if (IsSkipped()) return;
    {
      std::lock_guard l(talue::gsLock);
      // Each test gets a new state, so nothing carries over from the one before. InitComplete must
      // be true, or Connect ends with "State Uninitialised".
      talue::currState = std::make_shared<talue::ServiceState>();
      talue::currState->InitComplete = true;
    }
    // The counter is a global of the process, so attempts of an earlier test would otherwise bring
    // the reset forward.
    talue::ipSecReadyChkCnt = 0;
    root_testing::SetPart(&talue::Root::connStatus, nullptr);
    // The fetch is replaced by a record of its arguments, which a test can compare later.
    root_testing::SetPart(&talue::Root::fetchRules, [this](const std::string& w, const std::string& u) { rec_.Add("rules " + w + " " + u); });
    talue::GetUserConfig()->With([](auto& c) {
      c.DefaultServer = "edge.example";
      c.Supi = "imsi-001010000000001";
      c.UserName = "user@ws.corvanta.cloud";
      c.Workspace = "ws";
    });
  }
  // The parts go before the base fixture is torn down, because the rules lambda holds `this` and
  // writes to rec_.
  void TearDown() override {
    root_testing::SetPart(&talue::Root::resolve, nullptr);
    root_testing::SetPart(&talue::Root::fetchRules, nullptr);
    root_testing::SetPart(&talue::Root::connStatus, nullptr);
    IkeDaemonTest::TearDown();
  }
  // The event datagrams that arrived (each as its "event" object).
  std::vector<base::Json> Events(int waitMs = 300) {
    std::vector<base::Json> out;
    // The loop ends at the first wait that brings no datagram, so even an empty result takes the
    // full waitMs. A call drains what has arrived, and the next call sees only newer events.
    while (auto m = events_->Next(waitMs)) {
      auto j = base::ParseJson(*m);
      if (j) out.push_back((*j)["args"]["event"]);
    }
    return out;
  }
  static base::Json Failed412() {
    return base::Json::parse(R"({"EventID":"SessionConnectFailed","UserMsg":"","DevMsg":"","Code":412,"Data":{}})");
  }
  // With a controller created, Connect gets past its "Server not initialized" refusal. Its SUPI is
  // the one SetUp stores in the user configuration.
  std::shared_ptr<app::UEUDPServer> Controller() {
    auto cfg = std::make_shared<app::UEConfig>();
    cfg->Supi = "imsi-001010000000001";
    return app::NewUDPServer(cfg, "0", "0");
  }
};

// Each step removes the obstacle of the one before, so Connect runs on to its next check: session
// state, daemon, controller, completed start, name resolution, connection listing. The steps
// therefore depend on their order.
TEST_F(SessionTest, ConnectFailuresAndTheirEvents) {
  StartPump();
  // 1. Not disconnected: refused, no event.
  root_testing::SetPart(&talue::Root::connStatus, [] { return std::string("SessionConnecting"); });
  auto r = talue::Connect();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "Connect Failed, Session is not in Dissonnected state");
  EXPECT_TRUE(Events().empty());
  root_testing::SetPart(&talue::Root::connStatus, nullptr);
  // 2. charon-svc not installed.
  r = talue::Connect();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "Connect Failed, Charon is not in running state");
  EXPECT_EQ(Events(), std::vector<base::Json>{Failed412()});
  // 3. No controller.
  BringUp();
  ASSERT_TRUE(Running());
  r = talue::Connect();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "Connect Failed,Server not initialized");
  // 4. Start not complete.
  auto srv = Controller();
  {
    std::lock_guard l(talue::gsLock);
    talue::currState->InitComplete = false;
  }
  r = talue::Connect();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "Connect Failed, State Uninitialised");
  {
    std::lock_guard l(talue::gsLock);
    talue::currState->InitComplete = true;
  }
  // 5. A name that never resolves.
  root_testing::SetPart(&talue::Root::resolve, [](const std::string& h) -> base::Result<std::vector<std::string>> {
    return base::Failf("lookup {}: no such host", h);
  });
  r = talue::Connect();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "Connect Failed, err = lookup edge.example: no such host");
  EXPECT_EQ(CountPrefix("Try["), 6);
  auto ev = Events();
  // The events were last drained in step 2, so these three belong to steps 3, 4 and 5, one for
  // each failed connect.
  EXPECT_EQ(ev.size(), 3u);
  for (auto& e : ev) EXPECT_EQ(e, Failed412());
  // Step 2 did find the daemon down, but no VICI error was flagged then, so it did not count.
  EXPECT_EQ(talue::ipSecReadyChkCnt, 0);
  // 6. The connection listing fails (the client's endpoint is closed).
  root_testing::SetPart(&talue::Root::resolve, nullptr);
  // Nothing listens on a port that was just found free, so the client's request fails although the
  // daemon itself is running.
  vici::testing::UriScope closed("tcp://127.0.0.1:" + std::to_string(FreeTcpPort()));
  talue::monIpSecCheckOn = true;  // the check it starts returns at once here
  r = talue::Connect();
  ASSERT_FALSE(r);
  // Only the prefix is compared, since the rest is the text of the underlying connection error.
  EXPECT_EQ(r.error().Text().rfind("Connect Failed, err = ", 0), 0u);
  EXPECT_TRUE(talue::isGetIkeConnFail);
  EXPECT_EQ(Events(), std::vector<base::Json>{Failed412()});
  EXPECT_TRUE(Eventually([&] {
    return IndexOf(
               "CheckIpSecStatus:MonitorCharonSvcStatus is already detected charon is down, returning from here .") >=
           0;
  }));
}

// The daemon is never brought up here and the VICI error is flagged by hand, so each connect
// counts: 1 to 5 are plain refusals, and the sixth finds the counter at 5 and resets the service.
TEST_F(SessionTest, SixthRefusedConnectResetsTheService) {
  StartPump();
  auto srv = Controller();
  srv->UeConfig->ViciErrorEvent = true;
  for (int i = 1; i <= 5; ++i) {
    auto r = talue::Connect();
    ASSERT_FALSE(r);
    EXPECT_EQ(talue::ipSecReadyChkCnt, i);
  }
  EXPECT_EQ(Events().size(), 5u);
  EXPECT_TRUE(exits_.Get().empty());
  (void)talue::Connect();
  // The fixture records the exit status instead of ending the process. Before the exit "connected"
  // is stored as true, the counter returns to 0, and the sixth attempt sends no failure event.
  EXPECT_EQ(exits_.Get(), std::vector<std::string>{"1"});
  EXPECT_EQ(ConfFile().value("connected", false), true);
  EXPECT_EQ(talue::ipSecReadyChkCnt, 0);
  EXPECT_TRUE(Events().empty());
}

TEST_F(SessionTest, ConnectWaitsForTheDaemonStartedSignal) {
  StartPump();
  auto srv = Controller();
  vici::testing::UriScope uri(Uri());
  talue::ReStartIpSec();
  ASSERT_TRUE(Eventually([&] { return Running(); }));
  root_testing::SetPart(&talue::Root::resolve, [](const std::string&) {
    return base::Result<std::vector<std::string>>(std::vector<std::string>{"192.0.2.10"});
  });
  std::atomic<bool> done{false};
  base::Status first = base::Ok();
  // `done` is set after loadConfig returns, so reading it as false below shows that the load is
  // still blocked. `first` is no atomic and is read only after the join.
  std::thread t([&] {
    first = talue::loadConfig();
    done = true;
  });
  // The thread is joined before FAIL returns from the test, because destroying a std::thread that
  // is still joinable ends the process.
  if (!Eventually([] { return talue::IpsecStartedWaiters() == 1; })) {
    t.join();  // it did not wait, so it has ended
    FAIL() << "the load did not wait for the daemon-started signal";
  }
  EXPECT_FALSE(done);
  talue::ReleaseIpsecStarted();
  t.join();
  EXPECT_TRUE(done);
  EXPECT_TRUE(first);
  // After the release nobody waits.
  EXPECT_TRUE(talue::loadConfig());
}

TEST_F(SessionTest, ConnectLoadsTheConnectionOnceAndRegisters) {
  auto srv = Controller();
  // The sub-CA certificate shipped in the application folder.
  auto ca = testpki::MakeCA("Corvanta Test Sub CA");
  // The certificate has to be in place, and the path set, before Connect loads the connection; the
  // daemon's certificate list is checked for it below.
  testpki::WritePem((root_ / "app/certs/talvoSubCACert.pem").string(), ca.certPem());
  common::SetCertPath((root_ / "data").string(), (root_ / "app").string());
  BringUp();
  // The resolver lambda refers to this variable, so assigning to it later changes what the next
  // lookup returns.
  std::string addr = "192.0.2.10";
  root_testing::SetPart(&talue::Root::resolve, 
      [&](const std::string&) { return base::Result<std::vector<std::string>>(std::vector<std::string>{addr}); });
  // The system IKE service is stopped before the connect (the marker).
  talue::GetUserConfig()->With([](auto& c) { c.EnableIkeExtSvc = true; });
  auto r = talue::Connect();
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, "Register Sent");
  EXPECT_TRUE(fs::exists(root_ / "data/run/IKEEXT.stopped"));
  // The daemon itself is asked what it holds, so the check does not rest on Connect's answer
  // alone.
  auto conns = platform::Run("swanctl", {"--list-conns", "--uri", Uri()});
  ASSERT_TRUE(conns);
  EXPECT_NE(conns->out.find("taledge"), std::string::npos) << conns->out;
  EXPECT_NE(conns->out.find("192.0.2.10"), std::string::npos) << conns->out;
  auto certs = platform::Run("swanctl", {"--list-certs", "--uri", Uri()});
  ASSERT_TRUE(certs);
  EXPECT_NE(certs->out.find("Corvanta Test Sub CA"), std::string::npos) << certs->out;
  {
    std::lock_guard l(srv->UeConfig->lock);
    // The configuration keeps the server's name, while the connection in the daemon holds the
    // resolved 192.0.2.10.
    EXPECT_EQ(srv->UeConfig->IkeServer, "edge.example");
  }
  EXPECT_EQ(rec_.Get().front(), "rules ws user@ws.corvanta.cloud");
  auto sess = srv->GetDefUeSess();
  ASSERT_TRUE(sess);
  EXPECT_TRUE(app::UESessTesting::ReTrySession(*sess));
  EXPECT_NE(sess->GetState(), app::IDLE);
  // A second connect is refused while the first session registers.
  root_testing::SetPart(&talue::Root::connStatus, [&] { return talue::ConnStatusOf(static_cast<int>(sess->GetState())); });
  auto again = talue::Connect();
  EXPECT_FALSE(again);
  root_testing::SetPart(&talue::Root::connStatus, nullptr);
  // The same address loads nothing again; a changed one is loaded anew.
  sess->Cleanup();
  // With the log emptied, a negative IndexOf means that this second load wrote no such line,
  // whatever the first one logged.
  log_.Clear();
  ASSERT_TRUE(talue::loadConfig());
  EXPECT_LT(IndexOf("LoadIPSecConfig: windows"), 0);
  addr = "192.0.2.11";
  ASSERT_TRUE(talue::loadConfig());
  EXPECT_GE(IndexOf("LoadIPSecConfig: windows"), 0);
  conns = platform::Run("swanctl", {"--list-conns", "--uri", Uri()});
  EXPECT_NE(conns->out.find("192.0.2.11"), std::string::npos) << conns->out;
}

TEST_F(SessionTest, DisconnectAndLogout) {
  auto srv = Controller();
  BringUp();
  root_testing::SetPart(&talue::Root::resolve, [](const std::string&) {
    return base::Result<std::vector<std::string>>(std::vector<std::string>{"192.0.2.10"});
  });
  // Only the connection is loaded, without a registration, so the session stays idle. ReTrySession
  // is then set by hand to stand for an attempt still under way.
  ASSERT_TRUE(talue::loadConfig());
  auto sess = srv->GetDefUeSess();
  ASSERT_TRUE(sess);
  app::UESessTesting::ReTrySession(*sess) = true;
  // Always-connected refuses and still records the disconnect time.
  auto ac = std::make_shared<common::AlwaysConnectedConfig>();
  talue::GetUserConfig()->With([&](auto& c) {
    c.AlwaysConnected = true;
    c.AlwaysConnectedConfig = ac;
  });
  EXPECT_EQ(talue::Disconnect(), "Disconnect not allowed");
  EXPECT_TRUE(app::UESessTesting::ReTrySession(*sess));
  EXPECT_GE(IndexOf("User has Enabled AlwaysConnected !! Unable to stop it"), 0);
  talue::GetUserConfig()->With([](auto& c) { c.AlwaysConnected = false; });
  // An idle session has no release to send: the attempt's end is reported.
  EXPECT_EQ(talue::Disconnect(), "PDU Release Sent");
  EXPECT_FALSE(app::UESessTesting::ReTrySession(*sess));
  EXPECT_GE(IndexOf("Disconnect: ending the connect attempt in state [IDLE]"), 0);
  // Logout forgets the user and keeps the server.
  auto* acl = common::GetAccessControlInstance();
  // One address goes into each list first, so that finding both empty after the logout proves they
  // were cleared.
  acl->WithIP(true, "t", {"198.51.100.7"});
  acl->WithIP(false, "t", {"198.51.100.8"});
  ASSERT_TRUE(talue::Logout(false));
  auto f = ConfFile();
  // The default given to value() differs from the wanted result, so a key missing from the file
  // fails the check instead of passing as empty.
  EXPECT_EQ(f.value("username", "x"), "");
  EXPECT_EQ(f.value("workspace", "x"), "");
  EXPECT_EQ(f.value("id", "x"), "");
  EXPECT_EQ(f.value("connected", true), false);
  EXPECT_EQ(f.value("servername", ""), "edge.example");
  EXPECT_TRUE(acl->GetIPs(true).empty());
  EXPECT_TRUE(acl->GetIPs(false).empty());
  EXPECT_TRUE(sess->IsStateIdle());
  auto conns = platform::Run("swanctl", {"--list-conns", "--uri", Uri()});
  // Logout also takes the connection out of the running daemon, not just out of the configuration.
  EXPECT_EQ(conns->out.find("taledge"), std::string::npos) << conns->out;
  // A later Config without a server keeps the stored one.
  ASSERT_TRUE(talue::Config("ws2", "", "other@ws2.corvanta.cloud", ""));
  std::lock_guard l(srv->UeConfig->lock);
  EXPECT_EQ(srv->UeConfig->IkeServer, "edge.example");
  EXPECT_EQ(srv->UeConfig->UserID, "other@ws2.corvanta.cloud");
}

TEST_F(SessionTest, CleanupSendsItsEventStopsTheDaemonAndEndsWithZero) {
  auto srv = Controller();
  BringUp();
  // A live process id is required first, so that the 0 read after Cleanup shows a daemon that was
  // stopped and not one that never ran.
  int pid = Pid();
  ASSERT_GT(pid, 0);
  talue::Cleanup();
  // The exit is recorded by the fixture, so Cleanup returns here and what it left behind can be
  // checked.
  EXPECT_EQ(exits_.Get(), std::vector<std::string>{"0"});
  auto ev = Events();
  ASSERT_FALSE(ev.empty());
  // Only the last event is compared, since others may come before it.
  EXPECT_EQ(ev.back(),
            base::Json::parse(R"({"EventID":"CleanupSuccess","UserMsg":"","DevMsg":"","Code":200,"Data":{}})"));
  EXPECT_FALSE(Running());
  EXPECT_EQ(Pid(), 0);
}

TEST_F(SessionTest, ConfigTable) {
  auto srv = Controller();
  // The controller starts with the same SUPI as the stored configuration, so it is emptied here to
  // make the copy visible.
  srv->UeConfig->Supi = "";
  // Empty arguments copy the stored user, server and SUPI.
  ASSERT_TRUE(talue::Config("", "", "", ""));
  {
    // The lock is held only for this block, so it is free again when Config is called next.
    std::lock_guard l(srv->UeConfig->lock);
    EXPECT_EQ(srv->UeConfig->UserID, "user@ws.corvanta.cloud");
    EXPECT_EQ(srv->UeConfig->IkeServer, "edge.example");
    EXPECT_EQ(srv->UeConfig->Supi, "imsi-001010000000001");
  }
  // A new SUPI is stored in both; the same one changes nothing.
  ASSERT_TRUE(talue::Config("", "imsi-001010000000002", "", "edge2.example"));
  EXPECT_EQ(ConfFile().value("id", ""), "imsi-001010000000002");
  EXPECT_EQ(ConfFile().value("servername", ""), "edge2.example");
  std::lock_guard l(srv->UeConfig->lock);
  EXPECT_EQ(srv->UeConfig->Supi, "imsi-001010000000002");
}

}  // namespace

namespace {

using namespace ikedaemon_testing;

// These tests use the base fixture directly, so they set up the state and parts they need, and
// clear the parts themselves.
class SessionRaceTest : public IkeDaemonTest {};

// Two connects at once: one starts registration, the other meets the state
// check once the first has left the connect lock.
TEST_F(SessionRaceTest, TwoConnectsOneRegistration) {
  auto cfg = std::make_shared<app::UEConfig>();
  cfg->Supi = "imsi-001010000000001";
  auto srv = app::NewUDPServer(cfg, "0", "0");
  {
    std::lock_guard l(talue::gsLock);
    talue::currState = std::make_shared<talue::ServiceState>();
    talue::currState->InitComplete = true;
  }
  talue::GetUserConfig()->With([](auto& c) { c.DefaultServer = "edge.example"; });
  root_testing::SetPart(&talue::Root::fetchRules, [](const std::string&, const std::string&) {});
  root_testing::SetPart(&talue::Root::resolve, [](const std::string&) {
    return base::Result<std::vector<std::string>>(std::vector<std::string>{"192.0.2.10"});
  });
  // The status has to come from the live session: with a fixed "SessionDisconnected" both connects
  // would pass the state check. No session yet gives nullopt, which reads as disconnected.
  root_testing::SetPart(&talue::Root::connStatus, [&] {
    auto s = srv->GetDefUeSess();
    return talue::ConnStatusOf(s ? std::optional<int>(static_cast<int>(s->GetState())) : std::nullopt);
  });
  BringUp();
  base::Result<std::string> a = std::string(), b = std::string();
  std::thread ta([&] { a = talue::Connect(); });
  std::thread tb([&] { b = talue::Connect(); });
  ta.join();
  tb.join();
  // The parts are cleared before the ASSERT below, which may leave the test early, because this
  // lambda refers to the local `srv`.
  root_testing::SetPart(&talue::Root::connStatus, nullptr);
  root_testing::SetPart(&talue::Root::resolve, nullptr);
  root_testing::SetPart(&talue::Root::fetchRules, nullptr);
  // Which thread wins is open, so the test asks only that exactly one succeeds and then looks at
  // the error of the other.
  EXPECT_NE(static_cast<bool>(a), static_cast<bool>(b));
  const auto& refused = a ? b : a;
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "Connect Failed, Session is not in Dissonnected state");
  EXPECT_EQ(log_.Count("Started Registration process and sending command to IPSec"), 1);
}

// Logout removes the user's certificates only with the clean-up flag.
TEST_F(SessionRaceTest, LogoutRemovesCertificatesOnlyWithTheFlag) {
  common::SetCertPath((root_ / "data").string(), (root_ / "app").string());
  auto userDir = root_ / "data/certs/user1";
  fs::create_directories(userDir);
  // The temporary stream closes at the end of the statement, so the file is complete on disk
  // before Logout runs.
  std::ofstream(userDir / "client.pem") << "x";
  // The call without the flag comes first, while the file is still there to be kept.
  ASSERT_TRUE(talue::Logout(false));
  EXPECT_TRUE(fs::exists(userDir / "client.pem"));
  ASSERT_TRUE(talue::Logout(true));
  EXPECT_FALSE(fs::exists(userDir));
  EXPECT_GE(IndexOf("Cleanup on Logout ERROR: <nil>"), 0);
}

}  // namespace
