// The fault table: what a user meets when the network rejects, releases or
// stays silent, or when the IKE daemon or the uplink goes away. Each row runs
// at a time scale, so the fixed waits of the reconnect policy pass quickly;
// the outcomes are asserted, never the times.
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "tools/e2e/harness.h"
#include "tools/e2e/machine.h"
#include "tools/charon/charon_peer.h"
#include "tools/testpeers/require.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

constexpr double kScale = 5;
constexpr auto kLong = std::chrono::milliseconds(150000);

// A harness for `scenario` whose UI has asked for a connect; the mark is
// from before the Connect.
struct FaultRun {
  std::unique_ptr<Harness> h;
  std::size_t mark = 0;
  std::string routesBefore;
};

FaultRun StartConnect(const std::string& scenario, Options o = {}) {
  FaultRun r;
  o.scenario = scenario;
  o.timeScale = kScale;
  auto made = Harness::Start(o);
  EXPECT_TRUE(made) << made.error().Text();
  if (!made) return r;
  r.h = std::move(*made);
  auto ok = r.h->InitAndConfig();
  EXPECT_TRUE(ok) << r.h->Diagnostics();
  if (!ok) return r;
  ok = r.h->WaitServicesReady();
  EXPECT_TRUE(ok) << r.h->Diagnostics();
  if (!ok) return r;
  r.routesBefore = r.h->RouteDump();
  auto m = r.h->RequestConnect();
  EXPECT_TRUE(m) << r.h->Diagnostics();
  if (m) r.mark = *m;
  return r;
}

// The non-local routes of a dump: the local table follows the adapters'
// addresses, which the address checks cover.
std::string MainRoutes(const std::string& dump) {
  std::string out;
  std::istringstream in(dump);
  for (std::string line; std::getline(in, line);)
    if (line.find("table local") == std::string::npos) out += line + "\n";
  return out;
}

// Whether the routes are back as they were before the connect; the failure
// shows both dumps.
::testing::AssertionResult RoutesBack(const FaultRun& r) {
  if (Eventually([&] { return MainRoutes(r.h->RouteDump()) == MainRoutes(r.routesBefore); }, 30s))
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "before:\n" << r.routesBefore << "after:\n" << r.h->RouteDump();
}

// Whether talue's manager reported its service process ending with exit
// status 1, the status of a reset (a crash ends with another).
bool ResetExit(const Harness& h) {
  return Eventually([&] { return h.Log().find("service process ended with status 1;") != std::string::npos; }, 30s);
}

// The client's registrations the network saw.
std::size_t Registrations(Harness& h) { return h.Sim().Record().Count("reg-request", edgesim::Dir::FromUe); }

// Every fault is played with charon as the client's IKE daemon.
class EndToEndFault : public ::testing::Test {
 protected:
  void SetUp() override { REQUIRE_PEER(charon::Available(), "charon-systemd/swanctl"); }
};

// An authentication failure, played by an Authentication Reject and by an
// EAP failure: three reconnects 10 s apart, then the fourth failure resets
// the service (exit 1); the manager starts it again and it reconnects by
// itself.
class AuthFailure : public EndToEndFault, public ::testing::WithParamInterface<const char*> {};

TEST_P(AuthFailure, RetriesThreeTimesThenTheServiceIsRestartedAndReconnects) {
  FaultRun r = StartConnect(GetParam());
  ASSERT_TRUE(r.h);
  Harness& h = *r.h;
  const int service = h.ServicePid();
  ASSERT_NE(service, 0);
  ASSERT_EQ(h.Ui().WaitCount("SessionConnectFailed", 402, 4, r.mark, kLong), 4u) << h.Diagnostics();
  // The fourth failure ends the service process; its manager starts a new
  // one, which reconnects because the record says connected.
  ASSERT_TRUE(Eventually([&] { return h.ServicePid() != 0 && h.ServicePid() != service; }, kLong)) << h.Diagnostics();
  EXPECT_TRUE(ResetExit(h)) << h.Diagnostics();
  EXPECT_GE(h.Ui().WaitCount("SessionConnectFailed", 402, 5, r.mark, kLong), 5u) << h.Diagnostics();
  EXPECT_FALSE(h.Ui().Seen("SessionConnected", r.mark));
  EXPECT_TRUE(RoutesBack(r));
}

INSTANTIATE_TEST_SUITE_P(EndToEndFault, AuthFailure,
                         ::testing::Values("register-eaptls auth-reject", "register-eaptls eap-failure"),
                         [](const auto& info) { return info.index == 0 ? "AuthReject" : "EapFailure"; });

// A Registration Reject with cause 7 (5GS services not allowed): 401 and a
// reconnect later, the service left running.
TEST_F(EndToEndFault, RegistrationRejectCause7Reconnects) {
  FaultRun r = StartConnect("register-eaptls reg-reject:7");
  ASSERT_TRUE(r.h);
  Harness& h = *r.h;
  const int service = h.ServicePid();
  ASSERT_TRUE(h.Ui().WaitEvent("SessionConnectFailed", 401, r.mark, kLong)) << h.Diagnostics();
  // The reconnect meets the same reject.
  EXPECT_EQ(h.Ui().WaitCount("SessionConnectFailed", 401, 2, r.mark, kLong), 2u) << h.Diagnostics();
  EXPECT_GE(Registrations(h), 2u);
  EXPECT_EQ(h.ServicePid(), service);
  EXPECT_NE(h.Log().find("Reconnect attempt[1]"), std::string::npos) << h.Diagnostics();
  EXPECT_TRUE(RoutesBack(r));
}

// A Registration Reject with cause 3 (illegal UE): 414, the user is logged
// out with the user certificates removed, and nothing reconnects.
TEST_F(EndToEndFault, RegistrationRejectCause3LogsOut) {
  FaultRun r = StartConnect("register-eaptls reg-reject:3");
  ASSERT_TRUE(r.h);
  Harness& h = *r.h;
  // A user's enrolled certificate folder, as an enrolment leaves it.
  const std::string userCerts = h.DataDir() + "/certs/0123456789abcdef";
  fs::create_directories(userCerts);
  std::ofstream(userCerts + "/client.pem") << "certificate";
  ASSERT_TRUE(h.Ui().WaitEvent("SessionConnectFailed", 414, r.mark, kLong)) << h.Diagnostics();
  ASSERT_TRUE(Eventually([&] {
    auto c = h.ReadConf();
    return c && c->value("username", "x").empty() && c->value("connected", true) == false;
  })) << h.Diagnostics();
  EXPECT_FALSE(fs::exists(userCerts));
  EXPECT_TRUE(fs::exists(h.DataDir() + "/certs/client.pem"));  // plain files stay
  EXPECT_TRUE(RoutesBack(r));
  // Nothing reconnects: a GetStatus round trip later the network has seen
  // one registration, and the state is disconnected.
  auto st = h.Status();
  ASSERT_TRUE(st);
  EXPECT_EQ((*st)["State"], "SessionDisconnected");
  EXPECT_EQ(Registrations(h), 1u);
  EXPECT_FALSE(h.Ui().Seen("SessionConnected", r.mark));
}

// A PDU Session Establishment Reject: 403, the client deregisters, then
// reconnects (and meets the reject again).
TEST_F(EndToEndFault, PduRejectDeregistersThenReconnects) {
  FaultRun r = StartConnect("register-eaptls pdu-reject:26");
  ASSERT_TRUE(r.h);
  Harness& h = *r.h;
  ASSERT_TRUE(h.Ui().WaitEvent("SessionConnectFailed", 403, r.mark, kLong)) << h.Diagnostics();
  ASSERT_TRUE(h.Ui().WaitEvent("SessionDisconnected", 200, r.mark, kLong)) << h.Diagnostics();
  EXPECT_GE(h.Sim().Record().Count("dereg-request", edgesim::Dir::FromUe), 1u) << h.Sim().Record().Summary();
  EXPECT_EQ(h.Ui().WaitCount("SessionConnectFailed", 403, 2, r.mark, kLong), 2u) << h.Diagnostics();
  EXPECT_FALSE(h.Ui().Seen("SessionDisconnectFailed", r.mark)) << h.Ui().EventText(r.mark);
  EXPECT_TRUE(RoutesBack(r));
}

// The network releases the PDU session (the client then deregisters), or
// deregisters the client with cause 10: 300 once the deregistration is over,
// and a reconnect that connects again.
struct Release {
  const char* name;
  const char* scenario;
  const char* devMsg;  // of the 300: which deregistration it followed
  friend void PrintTo(const Release& r, std::ostream* os) { *os << '"' << r.scenario << '"'; }
};

class NetworkRelease : public EndToEndFault, public ::testing::WithParamInterface<Release> {};

TEST_P(NetworkRelease, ReleasedThenConnectedAgain) {
  FaultRun r = StartConnect(GetParam().scenario);
  ASSERT_TRUE(r.h);
  Harness& h = *r.h;
  auto first = h.Ui().WaitEvent("SessionConnected", 200, r.mark, kLong);
  ASSERT_TRUE(first) << h.Diagnostics();
  auto released = h.Ui().WaitEvent("DataSessionReleased", 300, r.mark, kLong);
  ASSERT_TRUE(released) << h.Diagnostics();
  EXPECT_EQ((*released)["DevMsg"], GetParam().devMsg) << h.Ui().EventText(r.mark);
  EXPECT_EQ(h.Ui().WaitCount("SessionConnected", 200, 2, r.mark, kLong), 2u) << h.Diagnostics();
  EXPECT_GE(Registrations(h), 2u);
}

INSTANTIATE_TEST_SUITE_P(EndToEndFault, NetworkRelease,
                         ::testing::Values(Release{"PduRelease", "register-eaptls nw-release",
                                                   "User DeRegistered Post NW PDU Release"},
                                           Release{"DeregCause10", "register-eaptls nw-dereg:10",
                                                   "Nw Initiated Data Session Release.ImplDeRegister"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The network deregisters with cause 3: 414, logged out, no reconnect.
TEST_F(EndToEndFault, NetworkDeregistrationCause3LogsOut) {
  FaultRun r = StartConnect("register-eaptls nw-dereg:3");
  ASSERT_TRUE(r.h);
  Harness& h = *r.h;
  ASSERT_TRUE(h.Ui().WaitEvent("SessionConnected", 200, r.mark, kLong)) << h.Diagnostics();
  ASSERT_TRUE(h.Ui().WaitEvent("DataSessionReleased", 414, r.mark, kLong)) << h.Diagnostics();
  ASSERT_TRUE(Eventually([&] {
    auto c = h.ReadConf();
    return c && c->value("username", "x").empty();
  })) << h.Diagnostics();
  EXPECT_TRUE(RoutesBack(r));
  EXPECT_EQ(Registrations(h), 1u);
}

// The edge stays silent after the IKE_SA_INIT: 416, two reconnects, then
// the third failure resets the service and the manager starts it again.
TEST_F(EndToEndFault, SilentEdgeRetriesTwiceThenTheServiceIsRestarted) {
  FaultRun r = StartConnect("no-start");
  ASSERT_TRUE(r.h);
  Harness& h = *r.h;
  const int service = h.ServicePid();
  ASSERT_EQ(h.Ui().WaitCount("SessionConnectFailed", 416, 3, r.mark, kLong), 3u) << h.Diagnostics();
  ASSERT_TRUE(Eventually([&] { return h.ServicePid() != 0 && h.ServicePid() != service; }, kLong)) << h.Diagnostics();
  EXPECT_TRUE(ResetExit(h)) << h.Diagnostics();
  EXPECT_EQ(Registrations(h), 0u);
  EXPECT_TRUE(RoutesBack(r));
}

// A process killed with SIGKILL (no teardown of its own): talue's service
// process while it registers, or charon-svc while connected. The client
// comes back by itself and connects; the machine then equals the one of a
// connect no fault touched (made first in the same world), and a
// disconnect restores the machine of before any connect.
struct Kill {
  const char* name;
  const char* scenario;
  bool ikeDaemon;    // charon-svc (true) or the service process
  bool registering;  // during a second connect's registration, else connected
  friend void PrintTo(const Kill& k, std::ostream* os) { *os << k.name; }
};

class Killed : public EndToEndFault, public ::testing::WithParamInterface<Kill> {};

TEST_P(Killed, TheClientComesBackByItselfAndLeavesTheMachineAsANeverFailedOne) {
  const Kill& k = GetParam();
  auto made = Harness::Start({.scenario = k.scenario, .timeScale = kScale});
  ASSERT_TRUE(made) << made.error().Text();
  Harness& h = **made;
  ASSERT_TRUE(h.InitAndConfig()) << h.Diagnostics();
  ASSERT_TRUE(h.WaitServicesReady()) << h.Diagnostics();
  const Machine before = Take(h);
  const std::string listeningBefore = Listening(h);
  ASSERT_TRUE(h.ConnectAsUser()) << h.Diagnostics();
  const Machine connected = Take(h);
  const std::string listeningConnected = Listening(h);
  ASSERT_NE(connected.routes, before.routes);

  std::size_t mark = h.Ui().Mark();
  if (k.registering) {
    auto d = h.Ui().Send("Disconnect");
    ASSERT_TRUE(d) << d.error().Text();
    ASSERT_TRUE(h.Ui().WaitEvent("SessionDisconnected", 200, mark, kLong)) << h.Diagnostics();
    ASSERT_TRUE(Back(h, before));
    const std::size_t regs = Registrations(h);
    mark = h.Ui().Mark();
    auto c = h.Ui().Send("Connect");
    ASSERT_TRUE(c) << c.error().Text();
    // The Registration Accept waits at the network: the kill falls into
    // the registration.
    ASSERT_TRUE(Eventually([&] { return Registrations(h) > regs; }, kLong)) << h.Diagnostics();
    ASSERT_FALSE(h.Ui().Seen("SessionConnected", mark)) << h.Ui().EventText(mark);
  }

  const int victim = k.ikeDaemon ? h.CharonPid() : h.ServicePid();
  ASSERT_GT(victim, 0);
  const int service = h.ServicePid();
  ASSERT_EQ(::kill(victim, SIGKILL), 0);
  if (k.ikeDaemon) {
    // The outage: the service has cleaned up and says so when asked, well
    // before its reconnect; a new charon-svc is started.
    EXPECT_TRUE(Eventually([&] {
      auto st = h.Status();
      return st && st->value("State", std::string()) == "SessionDisconnected";
    })) << h.Diagnostics();
    EXPECT_FALSE(h.Ui().Seen("SessionConnected", mark)) << h.Ui().EventText(mark);
    ASSERT_TRUE(Eventually([&] { return h.CharonPid() != 0 && h.CharonPid() != victim; }, kLong)) << h.Diagnostics();
    EXPECT_EQ(h.ServicePid(), service);
  } else {
    ASSERT_TRUE(Eventually([&] { return h.ServicePid() > 0 && h.ServicePid() != victim; }, 60s)) << h.Diagnostics();
  }
  ASSERT_TRUE(h.Ui().WaitEvent("SessionConnected", 200, mark, kLong)) << h.Diagnostics();
  if (k.ikeDaemon) {
    EXPECT_FALSE(h.Ui().Seen("SessionConnectFailed", mark)) << h.Ui().EventText(mark);
  }
  EXPECT_GE(Registrations(h), 2u);
  auto st = h.Status();
  ASSERT_TRUE(st);
  EXPECT_EQ((*st)["State"], "SessionConnected");
  EXPECT_TRUE(Back(h, connected));
  EXPECT_EQ(Listening(h), listeningConnected);

  mark = h.Ui().Mark();
  auto d = h.Ui().Send("Disconnect");
  ASSERT_TRUE(d) << d.error().Text();
  ASSERT_TRUE(h.Ui().WaitEvent("SessionDisconnected", 200, mark, kLong)) << h.Diagnostics();
  EXPECT_TRUE(Back(h, before));
  EXPECT_EQ(Listening(h), listeningBefore);
}

INSTANTIATE_TEST_SUITE_P(
    EndToEndFault, Killed,
    ::testing::Values(Kill{"ServiceWhileRegistering", "register-eaptls delay:reg-accept:2000", false, true},
                      Kill{"IkeDaemonWhileConnected", "register-eaptls", true, false}),
    [](const auto& info) { return std::string(info.param.name); });

// A second uplink comes up and takes the default route under a standing
// tunnel (a cable plugged in): no event, still connected, and the edge
// route follows the new gateway.
TEST_F(EndToEndFault, DefaultRouteMovesToSecondUplink) {
  FaultRun r;
  {
    // The second uplink starts without its cable.
    auto made = Harness::Start({.scenario = "register-eaptls", .timeScale = kScale, .secondUplink = true});
    ASSERT_TRUE(made) << made.error().Text();
    r.h = std::move(*made);
    ASSERT_TRUE(r.h->World().SetUplinkUp(1, false));
    ASSERT_TRUE(r.h->InitAndConfig()) << r.h->Diagnostics();
    ASSERT_TRUE(r.h->WaitServicesReady()) << r.h->Diagnostics();
    auto m = r.h->RequestConnect();
    ASSERT_TRUE(m) << r.h->Diagnostics();
    r.mark = *m;
  }
  Harness& h = *r.h;
  ASSERT_TRUE(h.Ui().WaitEvent("SessionConnected", 200, r.mark, kLong)) << h.Diagnostics();
  const std::size_t mark = h.Ui().Mark();
  ASSERT_TRUE(h.World().UseUplink(1));
  ASSERT_TRUE(h.World().SetUplinkUp(1, true));
  const std::string edgeRoute = std::string(kEdgeAddress) + " via " + h.World().Gateway(1) + " dev up1";
  EXPECT_TRUE(Eventually([&] { return h.RouteDump().find(edgeRoute) != std::string::npos; }, kLong)) << h.Diagnostics();
  // General traffic still takes the tunnel, over the new uplink.
  const std::string outside = h.Ip({"-4", "route", "get", h.World().ProbeAddress()});
  EXPECT_NE(outside.find("dev talvo2"), std::string::npos) << outside << h.RouteDump();
  auto st = h.Status();
  ASSERT_TRUE(st);
  EXPECT_EQ((*st)["State"], "SessionConnected");
  EXPECT_FALSE(h.Ui().Seen("DataSessionReleased", mark)) << h.Ui().EventText(mark);
  EXPECT_FALSE(h.Ui().Seen("SessionConnectFailed", mark)) << h.Ui().EventText(mark);
}

// The uplink is lost under a standing tunnel: the watcher's probes fail,
// 300 "Internet is not reachable"; no connect while the probe host is
// silent; once the uplink is back the client reconnects.
TEST_F(EndToEndFault, UplinkLostThenBack) {
  FaultRun r = StartConnect("register-eaptls");
  ASSERT_TRUE(r.h);
  Harness& h = *r.h;
  ASSERT_TRUE(h.Ui().WaitEvent("SessionConnected", 200, r.mark, kLong)) << h.Diagnostics();
  const std::size_t mark = h.Ui().Mark();
  ASSERT_TRUE(h.World().SetUplinkUp(0, false));
  auto released = h.Ui().WaitEvent("DataSessionReleased", 300, mark, kLong);
  ASSERT_TRUE(released) << h.Diagnostics();
  EXPECT_EQ((*released)["UserMsg"], "Internet is not reachable");
  const std::size_t regs = Registrations(h);
  auto st = h.Status();
  ASSERT_TRUE(st);
  EXPECT_EQ((*st)["State"], "SessionDisconnected");
  EXPECT_EQ(Registrations(h), regs);
  ASSERT_TRUE(h.World().SetUplinkUp(0, true));
  EXPECT_TRUE(h.Ui().WaitEvent("SessionConnected", 200, mark, kLong)) << h.Diagnostics();
}

}  // namespace
}  // namespace e2e
