// The connectivity watcher on the manual clock, the check in network
// namespace worlds (local addresses on a veth that answer, silent ones
// behind blackhole routes, iputils ping as the prober, the fake cloud as the
// diagnostics collector, a reader on the UE event queue), and the network
// diagnostics and LAN scripts on the typed host commands.
#include "talue/common/connectivity.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "common/base/clock.h"
#include "common/base/eventually.h"
#include "common/utils/logger/log.h"
#include "common/utils/ping.h"
#include "platform/hostcmd/hostcmd.h"
#include "platform/process.h"
#include "talue/common/diagnostics.h"
#include "talue/common/userconfig.h"
#include "tools/fakecloud/fakecloud.h"
#include "tools/testpeers/require.h"
#include "tools/testpeers/testdir.h"
#include "ueapp/app/server.h"
#include "ueapp/app/testing/session_testing.h"
#include "ueapp/common/cloud.h"
#include "ueapp/common/state.h"
#include "ueapp/tun/tun.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Answering addresses (local ones on a veth) and silent ones (blackholed).
const char* const kDnsUp = "10.210.0.53";
// Second answering address. Depending on the case it serves as the secondary DNS server, or as
// both that and the configured public resolver.
const char* const kDnsUp2 = "10.210.0.54";
const char* const kProbeUp = "10.210.0.80";
const char* const kDnsDown = "10.211.0.53";
const char* const kProbeDown = "10.211.0.80";

// Runs one ip command and records a fatal failure if it can't be run or exits non-zero. The ASSERT
// returns from this helper only, so the caller goes on with its next step. The failure text reads
// args[0] and args[1], so a call needs at least two arguments.
void Ip(std::vector<std::string> args) {
  auto r = platform::Run("ip", args);
  ASSERT_TRUE(r && r->exit_code == 0) << args[0] << " " << args[1] << ": " << (r ? r->err : r.error().Text());
}

// Runs `body` on a thread of its own in a fresh network namespace; threads
// and programs it starts stay there.
void InNetns(const std::function<void()>& body) {
  // unshare changes the namespace of the calling thread alone, so the work gets a throwaway thread
  // and the test's own thread keeps its network. If unshare fails, the ASSERT leaves the lambda
  // before any ip command could alter the host's own interfaces.
  std::thread t([&] {
    ASSERT_EQ(unshare(CLONE_NEWNET), 0) << "unshare: " << errno;
    // A new namespace starts with its loopback down. Traffic to the namespace's own addresses goes
    // through lo, so without this step the "up" addresses would not answer either.
    Ip({"link", "set", "lo", "up"});
    Ip({"link", "add", "up0", "type", "veth", "peer", "name", "up1"});
    Ip({"link", "set", "up0", "up"});
    // A veth end has carrier only while its peer is up as well, so both ends are raised.
    Ip({"link", "set", "up1", "up"});
    // With /32 each address stands alone: no subnet route comes with it that could cover other
    // test addresses.
    for (auto a : {kDnsUp, kDnsUp2, kProbeUp}) Ip({"addr", "add", std::string(a) + "/32", "dev", "up0"});
    // A blackhole route makes sends to these addresses fail inside the kernel, so the silent
    // servers need no real network and no packet leaves the namespace.
    for (auto a : {kDnsDown, kProbeDown}) Ip({"route", "add", "blackhole", a});
    body();
  });
  t.join();
}

// Fixture that replaces process-wide state (clock, log output, ping interval, server addresses,
// probe host) in SetUp and puts defaults back in TearDown. The tests judge behaviour mainly by
// counting log lines in `logs` and by moving `clock` by hand, so both must be installed before the
// code under test runs.
class Connectivity : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_PEER(::geteuid() == 0, "root (network namespaces)");
    dir = testpeers::TestDir("connectivity_");
    fs::create_directories(dir);
    pki = fakecloud::TestPki::Make(dir.string());
    // The static vector holds a reference to each test's clock until the process ends, so a task
    // that outlives its test never reads a destroyed one.
    static std::vector<std::shared_ptr<base::ManualClock>> keep;  // late tasks may read the clock
    clock = std::make_shared<base::ManualClock>();
    keep.push_back(clock);
    base::SetClock(clock);
    // A session's clean-up asks the IP-echo services for the public address:
    // none here, so no name is looked up outside this machine (and no
    // resolver's delay holds a disconnect back).
    common::IpEchoServices.Set({});
    // Far shorter than the 1.0 that TearDown restores. Real pings run on real time, which the
    // manual clock can't speed up.
    utils::SetPingInterval(0.01);
    logs = std::make_shared<logger::MemoryOutput>();
    oldOut = logger::SetOutput(logs);
    logger::SetLevel(6);
    // This address comes back in the expected results, as TaledgeName and inside the "details"
    // text of the posted event.
    common::TalEdgeAddress.Set("192.0.2.10");
    common::UserInfo who;
    who.Supi = "imsi-001010000000001";
    common::Info.Set(who);
    tcommon::PublicProbeHost.Set(kProbeUp);
  }
  void TearDown() override {
    logger::SetOutput(oldOut);
    utils::SetPingInterval(1.0);
    common::TalClServer.Set(common::kDefaultTalClServer);
    common::TalClClientCACertPath.Set("");
    tun::PublicResolverAddress.Set("");
    tcommon::PublicProbeHost.Set(tcommon::kDefaultPublicProbeHost);
    // Restores the default check. The watcher test installs a lambda that refers to a local
    // variable, which must not be called after that test returns.
    tcommon::SetConnectivityCheck(nullptr);
    app::server.Set(nullptr);
    base::SetClock(nullptr);
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  // Starts a fake cloud that answers POST /diag/event with the request's own body, and points the
  // diagnostics upload at it with the test CA. Sockets belong to the namespace of the thread that
  // opens them, so call this inside the InNetns body whose checks will post. The caller owns the
  // server and keeps it alive while events may still arrive.
  std::unique_ptr<fakecloud::FakeCloud> Collector() {
    auto c = std::make_unique<fakecloud::FakeCloud>(pki);
    c->Handle("POST", "/diag/event", [](const fakecloud::Request& r) {
      return fakecloud::Reply{200, r.body, "application/json"};
    });
    c->Start();
    common::TalClServer.Set(c->HostUrl(""));
    common::TalClClientCACertPath.Set(pki.ca_file);
    return c;
  }
  // Counts the captured lines that contain the text; a line holding it twice counts once. Totals
  // run from the last logs->Clear(), so a test with several phases clears in between.
  std::size_t Count(const std::string& has) {
    std::size_t n = 0;
    for (auto& l : logs->Lines())
      if (l.find(has) != std::string::npos) ++n;
    return n;
  }

  // What one check did: the UE event it raised (null if none), the manual-clock time until that
  // event or, without one, until the check ended, and whether the session was already idle by
  // then.
  struct Outcome {
    std::shared_ptr<app::UeEvent> event;
    base::Duration elapsed{};
    bool cleanedUp = false;
  };
  // One check with `dns` as the tunnel's DNS servers, the clock moved one
  // second at a time while the check sleeps.
  Outcome RunCheck(std::vector<std::string> dns, bool secondaryOn) {
    auto ue = std::make_shared<app::UEConfig>();
    ue->DNS = std::move(dns);
    ue->EnableSecondaryDNS = secondaryOn;
    auto srv = app::NewUDPServer(ue, "0", "0");
    auto sess = app::NewUESess(srv.get(), "", std::make_shared<app::UEProfile>());
    // The state is written straight through the test access class, so the case starts in an
    // established session without any signalling.
    app::UESessTesting::state(*sess) = app::PDU_ESTABLISHED;
    srv->SetDefUeSess(sess);
    Outcome out;
    std::atomic<bool> done{false};
    auto start = clock->Now();
    // The check blocks in clock sleeps, so it needs its own thread while this one moves the clock
    // for it.
    std::thread check([&] {
      tcommon::CheckConnectivityStatus(false);
      done = true;
    });
    // The limit uses real time because the manual clock moves only when this loop moves it and so
    // can't show that the check hangs.
    auto limit = std::chrono::steady_clock::now() + 60s;
    while (!done && std::chrono::steady_clock::now() < limit) {
      bool ready = false;
      // The queue is polled before the clock is moved, so the elapsed time is taken when the event
      // is seen and not a step later. `continue` then looks at `done` and the queue again.
      if (auto ev = ue->UeEvtRecv->TryRecv(&ready); ready && ev) {
        out.event = *ev;
        out.elapsed = clock->Now() - start;
        continue;
      }
      // Time advances only while something waits on the clock. During a real ping nothing is
      // pending, so the loop sleeps 1 ms of real time instead and the ping adds nothing to
      // `elapsed`. That is what allows exact expectations such as 10, 12 or 30 seconds.
      if (clock->Pending() > 0)
        clock->Advance(base::Second);
      else
        std::this_thread::sleep_for(1ms);
    }
    check.join();
    // Read before the Cleanup call below, so that an idle state can only come from the check's own
    // teardown and not from the tidying here.
    out.cleanedUp = sess->GetState() == app::IDLE;
    if (!out.event) out.elapsed = clock->Now() - start;
    ue->UeEvtRecv->Close();
    // The server lets go of the session before it is cleaned up, which also covers the cases where
    // the check left it established.
    srv->SetDefUeSess(nullptr);
    sess->Cleanup();
    return out;
  }

  fs::path dir;
  fakecloud::TestPki pki;
  std::shared_ptr<base::ManualClock> clock;
  std::shared_ptr<logger::MemoryOutput> logs;
  std::shared_ptr<logger::Output> oldOut;
};

// Takes the watcher through a tick with an established session, a tick without one, an ignored
// false value and the closing of its queue. The installed check only counts its calls, so no
// network is needed.
TEST_F(Connectivity, WatcherTicksChecksOnlyWhenEstablishedAndEndsWhenStopped) {
  std::atomic<int> checks{0};
  tcommon::SetConnectivityCheck([&](bool) { ++checks; });
  auto ue = std::make_shared<app::UEConfig>();
  auto srv = app::NewUDPServer(ue, "0", "0");
  auto sess = app::NewUESess(srv.get(), "", std::make_shared<app::UEProfile>());
  app::UESessTesting::state(*sess) = app::PDU_ESTABLISHED;
  srv->SetDefUeSess(sess);

  // The queue is both stored as the current one and handed to the watcher. The later
  // CloseInternetStatusCh therefore closes the very queue this watcher waits on.
  auto stop = tcommon::NewInternetStatusCh();
  std::atomic<bool> ended{false};
  std::thread watcher([&] {
    tcommon::InternetStatus(false, stop);
    ended = true;
  });
  // Wait until the watcher's ticker is registered. If the clock moved earlier, the 120 s period
  // would start from the later time and the deadline check below would fail.
  ASSERT_TRUE(clock->WaitForPending(1));
  clock->Advance(base::Second * 119);
  // The first tick is still a second ahead on the clock.
  EXPECT_EQ(clock->NextDeadline(), clock->Now() + base::Second);
  EXPECT_EQ(checks.load(), 0);
  clock->Advance(base::Second);
  // The tick starts the check as a separate task, so the count may rise a little after Advance
  // returns.
  EXPECT_TRUE(base::Eventually([&] { return checks.load() > 0; }));
  EXPECT_EQ(checks.load(), 1);

  app::UESessTesting::state(*sess) = app::REGISTERING;
  clock->Advance(base::Second * 120);
  // The log line proves that the tick at 240 s was handled. Only after that does an unchanged
  // check count of 1 show that the session state held the check back.
  EXPECT_TRUE(base::Eventually([&] { return Count("InternetStatus: Session Disconnected, No Internet check.") > 0; }));
  EXPECT_EQ(Count("InternetStatus: Session Disconnected, No Internet check."), 1u);
  EXPECT_EQ(checks.load(), 1);
  EXPECT_FALSE(ended.load());

  // A false value is ignored; closing the queue ends the watcher.
  ASSERT_TRUE(stop->Send(false));
  EXPECT_FALSE(ended.load());
  EXPECT_TRUE(tcommon::CloseInternetStatusCh());
  // The clock is not moved again, so this join can return only because the closed queue woke the
  // watcher between ticks.
  watcher.join();
  EXPECT_TRUE(ended.load());
  EXPECT_EQ(Count("InternetStatus: Closing Internet check status routine."), 1u);
  EXPECT_FALSE(tcommon::CloseInternetStatusCh());  // a second stop returns at once
  srv->SetDefUeSess(nullptr);
  sess->Cleanup();
}

// Runs the real check against a table of DNS and probe combinations and compares pings,
// manual-clock time, session teardown, UE event and posted diagnostics for each row. All rows
// share one namespace and one collector.
TEST_F(Connectivity, CheckOutcomesInNamespaceWorlds) {
  InNetns([&] {
    auto cloud = Collector();
    // One row of the table. `elapsedSec` is manual-clock time; the ping fields are expected log
    // counts, and `reason` is the Reason of the posted event, used only when `teardown` is true.
    struct Case {
      std::string name;
      std::vector<std::string> dns;
      bool secondaryOn;
      std::string resolver, probe;
      bool teardown;
      int64_t elapsedSec;
      std::size_t dns1Pings, secondaryPings, probePings;
      std::string reason;
    };
    const Case cases[] = {
        {"first DNS answers", {kDnsUp}, true, "", kProbeUp, false, 0, 1, 0, 1, ""},
        {"DNS silent, secondary off",
         {kDnsDown, kDnsUp2},
         false,
         "",
         kProbeUp,
         true,
         30,
         2,
         0,
         0,
         "Ping to DNS IP's failed"},
        {"second DNS answers", {kDnsDown, kDnsUp2}, true, "", kProbeUp, false, 10, 2, 1, 1, ""},
        {"public resolver as second",
         {kDnsDown, kDnsUp2},
         true,
         kDnsUp2,
         kProbeUp,
         true,
         30,
         2,
         2,
         0,
         "Ping to DNS IP's failed"},
        {"probe host silent",
         {kDnsUp},
         true,
         "",
         kProbeDown,
         true,
         12,
         1,
         0,
         3,
         std::string("Ping ") + kProbeDown + " failed"},
        {"probe host not a host", {kDnsUp}, true, "", "-f", true, 12, 1, 0, 3, "Ping -f failed"},
        {"no DNS", {}, true, "", kProbeUp, false, 0, 0, 0, 0, ""},
    };
    // The collector keeps its requests across rows, so this is a running total. Four rows tear
    // down, and the last of them waits for the fourth request.
    std::size_t posted = 0;
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      logs->Clear();
      tun::PublicResolverAddress.Set(c.resolver);
      tcommon::PublicProbeHost.Set(c.probe);
      auto out = RunCheck(c.dns, c.secondaryOn);
      // Secondary pings add packetLoss lines too, except the one that succeeds in "second DNS
      // answers". That row expects 2 + (1 - 1) = 2 lines, while "public resolver as second"
      // expects 2 + 2 = 4.
      EXPECT_EQ(Count("CheckConnectivityStatus:ping packetLoss: ["),
                c.dns1Pings + (c.secondaryPings - (c.name == "second DNS answers" ? 1 : 0)));
      EXPECT_EQ(Count("CheckConnectivityStatus:ping secondary DNS["), c.secondaryPings);
      // A probe host of "-f" would read as an option to ping, so no pingCmd line may appear for
      // it. Its time and teardown still match those of a silent host.
      EXPECT_EQ(Count("CheckConnectivityStatus:pingCmd ["), c.probe == "-f" ? 0u : c.probePings);
      EXPECT_EQ(out.cleanedUp, c.teardown);
      EXPECT_EQ(out.event != nullptr, c.teardown);
      EXPECT_EQ(out.elapsed, base::Second * c.elapsedSec);
      if (c.resolver == kDnsUp2) {
        EXPECT_EQ(Count(std::string("ping secondary DNS[") + kDnsDown + "]"), 2u);
      }
      if (!c.teardown) continue;
      ASSERT_TRUE(out.event);
      EXPECT_EQ(out.event->EventName, "DataSessionReleased");
      EXPECT_EQ(out.event->Code, 300u);
      EXPECT_EQ(out.event->UserMsg, "Internet is not reachable");
      EXPECT_EQ(out.event->DevMsg, "Internet is not reachable");
      EXPECT_EQ(out.event->Data, "{}");
      ++posted;
      // The upload may land after the check has ended, so wait for it; the newest request then
      // belongs to this row.
      ASSERT_TRUE(cloud->WaitForRequests("/diag/event", posted));
      auto ev = common::Decode<common::ClientEvent>(cloud->Requests("/diag/event").back().body);
      ASSERT_TRUE(ev);
      EXPECT_EQ(ev->ProcType, "UeEvent");
      EXPECT_EQ(ev->Result, "Failed");
      EXPECT_EQ(ev->Reason, c.reason);
      EXPECT_EQ(ev->TaledgeName, "192.0.2.10");
      std::string details =
          c.reason == "Ping to DNS IP's failed"
              ? "Ping failed on Dns = [" + c.dns[0] + " " + c.dns[1] + "], Vpn Connected to taledge = 192.0.2.10"
              : c.reason + ". Vpn Connected to taledge = 192.0.2.10";
      EXPECT_EQ(ev->AddlInfo["details"], details);
    }
  });
}

TEST_F(Connectivity, DiagnosticsOnTheTypedCommands) {
  namespace hc = platform::hostcmd;
  ::setenv("CORVANTA_REGISTRY", (dir / "hive.json").c_str(), 1);
  // A fatal assertion inside the lambda leaves only the lambda, so the environment variable set
  // above is still removed at the end.
  InNetns([&] {
    // A recognisable route, used to find the route table in the log.
    Ip({"route", "add", "10.212.7.0/24", "dev", "up0"});
    // Index 0 means no data adapter is known, so the DNS part ends with "DataAdaptorNotFound".
    tcommon::DataAdpIndex = 0;
    tcommon::DumpRouteAndDnsInfo();
    auto lines = logs->Lines();
    // Gives the index of the first matching line, or lines.size() if there is none. It captures
    // `lines` by reference, so it searches the new snapshot after each reassignment. In the chain
    // of EXPECT_LT below, the last comparison with lines.size() makes sure that the end marker was
    // found.
    auto find = [&](const std::string& s, std::size_t from = 0) {
      for (std::size_t i = from; i < lines.size(); ++i)
        if (lines[i].find(s) != std::string::npos) return i;
      return lines.size();
    };
    EXPECT_LT(find("10.212.7.0"), find(" ******* Dns Info Start ******"));
    EXPECT_LT(find(" ******* Dns Info Start ******"), find("DataAdaptorNotFound"));
    EXPECT_LT(find("DataAdaptorNotFound"), find(" ******* Dns Info End ******"));
    EXPECT_LT(find(" ******* Dns Info End ******"), lines.size());

    // The route program missing: the failure, an empty output line, the DNS part.
    logs->Clear();
    hc::SetAvailable(hc::Facility::Route, false);
    tcommon::DumpRouteAndDnsInfo();
    hc::SetAvailable(hc::Facility::Route, true);
    lines = logs->Lines();
    std::size_t fail = find("Failed to Get Route Info = [");
    // Guards the index used next. If the failure line is absent, `fail` is lines.size() and this
    // stops the test. Otherwise the order is the failure at `fail`, the empty output at fail + 1
    // and the DNS header at fail + 2.
    ASSERT_LT(fail + 2, lines.size());
    EXPECT_NE(lines[fail + 2].find(" ******* Dns Info Start ******"), std::string::npos) << lines[fail + 1];

    // System details between their markers.
    logs->Clear();
    tcommon::DumpSystemDetailsInfo();
    lines = logs->Lines();
    std::size_t a = find(" *******User SystemDetails Info Start ******"),
                b = find(" *******User SystemDetails Info End ******");
    // Strictly more than one apart: at least one line of details must stand between the markers.
    EXPECT_LT(a + 1, b);
    EXPECT_LT(b, lines.size());

    // Every PowerShell operation says so when PowerShell is missing.
    logs->Clear();
    hc::SetAvailable(hc::Facility::PowerShell, false);
    tcommon::DumpAllAdapterDnsInfo();
    tcommon::RestartAdapater("up0");
    tcommon::GetDniDneStatus("up0");
    // Switched back on before the counts are checked, since the rest of the test needs PowerShell
    // operations to work.
    hc::SetAvailable(hc::Facility::PowerShell, true);
    EXPECT_EQ(Count("Powershell.exe is not found on system!, Unable to get dns info"), 1u);
    EXPECT_EQ(Count("Powershell.exe is not found on system!, Unable to do RestartAdapater"), 1u);
    EXPECT_EQ(Count("Powershell.exe is not found on system!, Unable to do Get-NetAdapterBinding"), 1u);

    // An adapter whose friendly name holds a blank: one quoted argument.
    Ip({"link", "set", "dev", "up0", "alias", "Corvanta Data"});
    logs->Clear();
    tcommon::RestartAdapater("Corvanta Data");
    EXPECT_EQ(Count("RestartAdapater call for adapter [Corvanta Data]"), 1u);
    EXPECT_EQ(Count(R"(args = Restart-NetAdapter -Name \"\\\"Corvanta Data\\\"\")"), 1u);  // as the log line escapes it
    EXPECT_EQ(Count("Failed to RestartAdapater"), 0u);
    auto link = platform::Run("ip", {"-o", "link", "show", "up0"});
    ASSERT_TRUE(link);
    // The flags print like <BROADCAST,MULTICAST,UP,LOWER_UP>. The leading comma keeps LOWER_UP
    // from matching, so this shows the interface itself is up again after the restart.
    EXPECT_NE(link->out.find(",UP"), std::string::npos) << link->out;

    // The binding: on → exactly one switch-off and off afterwards; off → none.
    ASSERT_TRUE(hc::SetNetAdapterBinding("Corvanta Data", "dni_dne", true));
    logs->Clear();
    tcommon::GetDniDneStatus("Corvanta Data");
    EXPECT_EQ(Count("dni_dne status is TRUE setting false now"), 1u);
    EXPECT_EQ(Count("Setting dni_dns for adapter [Corvanta Data]"), 1u);
    // Reads the binding back from the host layer, because the log lines alone show only that a
    // switch-off was attempted.
    auto on = hc::GetNetAdapterBinding("Corvanta Data", "dni_dne");
    ASSERT_TRUE(on);
    EXPECT_FALSE(*on);
    logs->Clear();
    tcommon::GetDniDneStatus("Corvanta Data");
    EXPECT_EQ(Count("Setting dni_dns for adapter"), 0u);
  });
  ::unsetenv("CORVANTA_REGISTRY");
}

// Checks that the LAN scripts keep the local subnet on its physical interface while the tunnel
// holds a wider private route, and that ending the session removes just what they added.
TEST_F(Connectivity, LanScriptsKeepTheLocalNetworkReachable) {
  auto app = dir / "app";
  fs::create_directories(app);
  for (auto s : {"AddLanReachability.sh", "RemoveLanReachability.sh"})
    fs::copy_file(fs::path(TALUE_APP_FOLDER) / s, app / s);
  ::setenv("TALVO_APP", app.c_str(), 1);
  auto cfg = std::make_shared<tcommon::UserConfig>();
  common::userConfig.Set(cfg);
  InNetns([&] {
    // The physical interface (default route) and the tunnel's private routes.
    Ip({"link", "add", "lan0", "type", "veth", "peer", "name", "lan1"});
    Ip({"link", "set", "lan0", "up"});
    Ip({"link", "set", "lan1", "up"});
    Ip({"addr", "add", "192.168.77.2/24", "dev", "lan0"});
    Ip({"route", "add", "default", "via", "192.168.77.1"});
    Ip({"link", "add", "tun9", "type", "veth", "peer", "name", "tun9p"});
    Ip({"link", "set", "tun9", "up"});
    Ip({"link", "set", "tun9p", "up"});
    // The tunnel's /16 contains the LAN's /24, which sets up the overlap the scripts have to deal
    // with.
    Ip({"route", "add", "192.168.0.0/16", "dev", "tun9"});
    auto routes = [](std::vector<std::string> args) {
      auto r = platform::Run("ip", args);
      return r ? r->out : std::string();
    };
    // Off: no script whatever the status.
    tcommon::HandleAllowLanTraffic(true);
    // The filter lists just the routes tagged with protocol number 158, apart from those set up
    // above.
    EXPECT_EQ(routes({"route", "show", "proto", "158"}), "");
    EXPECT_EQ(Count("HandleAllowLanTraffic:Flag is not enabled"), 1u);

    cfg->UpdateAllowLanTraffic(true);
    tcommon::HandleAllowLanTraffic(true);
    std::string ours = routes({"route", "show", "proto", "158"});
    EXPECT_NE(ours.find("192.168.77.0/25 dev lan0"), std::string::npos) << ours;
    EXPECT_NE(ours.find("192.168.77.128/25 dev lan0"), std::string::npos) << ours;
    EXPECT_NE(routes({"route", "get", "192.168.77.9"}).find("dev lan0"), std::string::npos);
    EXPECT_NE(routes({"route", "show", "192.168.0.0/16"}).find("dev tun9"), std::string::npos);
    EXPECT_EQ(Count("Failed AllowLanTraffic"), 0u);

    tcommon::HandleAllowLanTraffic(false);
    // The tagged routes must be gone, while the tunnel's /16 and the connected /24 stay as they
    // were.
    EXPECT_EQ(routes({"route", "show", "proto", "158"}), "");
    EXPECT_NE(routes({"route", "show", "192.168.0.0/16"}).find("dev tun9"), std::string::npos);
    EXPECT_NE(routes({"route", "show", "192.168.77.0/24"}).find("dev lan0"), std::string::npos);
  });
  // TearDown does not reset the user configuration, so it is cleared here for later tests.
  common::userConfig.Set(nullptr);
  ::unsetenv("TALVO_APP");
}

}  // namespace
