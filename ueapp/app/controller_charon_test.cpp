// The controller against a real charon in the ue namespace of the edge
// simulator's test world (its VICI socket a Unix socket, reachable from the
// test's own namespace): the connection configuration as charon shows it,
// and a registration start whose IKE_SA_INIT reaches the simulator at the
// edge address (scenario no-start: recorded, never answered).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "nwu-vici/app/testing/test_util.h"
#include "tools/charon/charon_peer.h"
#include "tools/edgesim/edge.h"
#include "tools/edgeworld/test_util.h"
#include "tools/testpeers/require.h"
#include "tools/testpeers/testdir.h"
#include "ueapp/app/testing/edgesim_fixture.h"
#include "ueapp/app/testing/session_testing.h"
#include "ueapp/app/useraccess.h"
#include "ueapp/common/cloud.h"
#include "ueapp/common/state.h"

namespace app {
namespace {

namespace fs = std::filesystem;
using testing::Eventually;
using testing::LogCapture;

// The common name of the simulator's operator CA.
constexpr const char* kCaName = "CN=Edge Operator CA";

class UeControllerCharon : public testing::UeEdgeLink {
 protected:
  void SetUp() override {
    testing::UeEdgeLink::SetUp();
    REQUIRE_PEER(charon::Available(), "charon-systemd/swanctl");
    REQUIRE_PEER(::geteuid() == 0, "root (for the test world's network namespaces)");
    dir_ = testpeers::TestDir("ueapp-charon-");
    fs::create_directories(dir_);
    pki_ = edgesim::MakePki("nai-edgeuser@corvanta.test");
    std::ofstream(dir_ / "ca.pem") << pki_.ca.certPem();
    common::IkeSubCACertWindows.Set((dir_ / "ca.pem").string());

    auto scenario = edgesim::ParseScenario("no-start");
    ASSERT_TRUE(scenario);
    edgesim::EdgeOptions eo;
    eo.userPlane = false;
    auto edge = edgesim::Edge::Make(*scenario, SimSettings(), eo);
    ASSERT_TRUE(edge) << edge.error().Text();
    edge_ = std::move(*edge);
    charon::Options o;
    o.netns = edge_->World().UeNs();
    o.unixSocket = true;
    // An unanswered IKE_SA_INIT is sent again after half a second; the
    // configuration's choices go to the log.
    o.settings =
        "  retransmit_timeout = 0.5\n  retransmit_base = 1.0\n  retransmit_tries = 4\n"
        "  filelog { main { cfg = 2 } }";
    peer_ = charon::Peer::Start(o);
    ASSERT_TRUE(peer_) << "charon did not start";
    uri_ = std::make_unique<vici::testing::UriScope>(peer_->Uri());
  }
  void TearDown() override {
    uri_.reset();
    peer_.reset();
    edge_.reset();
    common::IkeSubCACertWindows.Set("");
    common::SmartServerAddr.Set("");
    LogUserAccessHook.Set(nullptr);
    testing::UeEdgeLink::TearDown();
    fs::remove_all(dir_);
  }

  std::string Swanctl(const std::string& what) {
    auto r = peer_->Swanctl({what});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    return r.out;
  }
  // The "taledge" IKE SA as list-sas shows it, or an empty message.
  vici::Message TaledgeSa() {
    auto s = vici::Session::New(peer_->Uri());
    if (!s) return {};
    auto sas = (*s)->StreamedCommandRequest("list-sas", "list-sa", {});
    if (!sas) return {};
    const vici::Message* sa = edgeworld::testing::FindSa(*sas);
    return sa ? *sa : vici::Message{};
  }
  std::string EdgeAddress() { return edge_->World().EdgeAddress(); }
  // The controller's registration start: the registration timer, REGISTERING
  // and, one second later on the clock, the initiation at the IKE daemon. The
  // pause follows the stop of older SAs at once.
  void StartRegistration(LogCapture& logs) {
    const std::string stopped = "Exiting: StopRegisterSessionWithIKE";
    const std::size_t stops = logs.With(stopped).size();
    const std::size_t pending = clock_->Pending();
    std::thread start([&] { srv_->StartRegisterSessionWithIKE(); });
    const bool paused = logs.WaitFor(stopped, stops + 1) && clock_->WaitForPending(pending + 2);
    clock_->Advance(base::Second);
    start.join();
    ASSERT_TRUE(paused);
  }

  fs::path dir_;
  edgesim::Pki pki_;
  std::unique_ptr<edgesim::Edge> edge_;
  std::unique_ptr<charon::Peer> peer_;
  std::unique_ptr<vici::testing::UriScope> uri_;
};

TEST_F(UeControllerCharon, ConnectionConfigurationAsCharonShowsIt) {
  LogCapture logs;
  srv_->LoadIPSecConfig(EdgeAddress(), "nai-edgeuser@corvanta.test", "edge.corvanta.test");
  EXPECT_EQ(config_->IkeServer, EdgeAddress());
  EXPECT_TRUE(logs.With("Windows root ca LoadIkeCert ERROR").empty());
  const std::string conns = Swanctl("--list-conns");
  // charon shows no ESP proposals here, a rekey time of 0 as "no rekeying"
  // and the dead-peer action "clear" by its own name for it, "none".
  for (const std::string& want : std::vector<std::string>{
           "taledge: IKEv2, no reauthentication, rekeying every 21600s, dpd delay 180s",
           "  local:  %any\n  remote: " + EdgeAddress() + "\n",
           "  local EAP authentication:\n    id: nai-edgeuser@corvanta.test\n",
           "  remote public key authentication:\n    id: edge.corvanta.test\n",
           "  taledge: TUNNEL, no rekeying, dpd action is none\n    local:  dynamic\n    remote: 192.168.124.0/24\n",
           "  taledge-0: TUNNEL, no rekeying, dpd action is none\n    local:  dynamic\n    remote: "
           "192.168.125.100/32\n"}) {
    EXPECT_NE(conns.find(want), std::string::npos) << want << "\n" << conns;
  }
  const std::string certs = Swanctl("--list-certs");
  EXPECT_NE(certs.find("X.509 CA Certificate"), std::string::npos) << certs;
  EXPECT_NE(certs.find(kCaName), std::string::npos) << certs;

  // A CA file charon cannot read is logged and passed over: the connection
  // still loads (here toward another server).
  std::ofstream(dir_ / "ca.pem", std::ios::trunc) << "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydA==\n";
  srv_->LoadIPSecConfig("198.51.100.7", "nai-edgeuser@corvanta.test", "edge.corvanta.test");
  EXPECT_EQ(logs.With("Windows root ca LoadIkeCert ERROR : =").size(), 1u);
  EXPECT_EQ(config_->IkeServer, "198.51.100.7");
  EXPECT_NE(Swanctl("--list-conns").find("remote: 198.51.100.7"), std::string::npos);

  // A connection charon refuses leaves the server as it was.
  srv_->LoadIPSecConfig(std::string(600 * 1024, 'x'), "nai-edgeuser@corvanta.test", "edge.corvanta.test");
  EXPECT_EQ(logs.With("LoadIkeConnections ERROR: ").size(), 1u);
  EXPECT_EQ(config_->IkeServer, "198.51.100.7");
}

TEST_F(UeControllerCharon, RegistrationStartReachesTheEdgeAndStopEndsIt) {
  srv_->LoadIPSecConfig(EdgeAddress(), "nai-edgeuser@corvanta.test", "edge.corvanta.test");
  ASSERT_EQ(config_->IkeServer, EdgeAddress());
  LogCapture logs;
  StartRegistration(logs);
  EXPECT_EQ(sess_->GetState(), REGISTERING);
  EXPECT_EQ(UESessTesting::ueTimerType(*sess_), RegistrationTimer);

  // charon's IKE_SA_INIT reaches the simulator, which sends nothing; its
  // initiator SPI is the one list-sas shows for "taledge".
  ASSERT_TRUE(edge_->Trigger()->WaitSpis(1, std::chrono::seconds(10))) << peer_->Log();
  const std::string spi = edge_->Trigger()->Spis().front();
  vici::Message sa = TaledgeSa();
  EXPECT_EQ(sa.Text("initiator-spi"), spi);
  EXPECT_EQ(sa.Text("state"), "CONNECTING");
  // The IKE proposal as charon offered it.
  EXPECT_NE(peer_->Log().find("configured proposals: IKE:AES_CBC_128/HMAC_SHA2_256_128/PRF_HMAC_SHA2_256/CURVE_25519"),
            std::string::npos)
      << peer_->Log();
  auto seen = edge_->Sim().Record().Find("ike-sa-init");
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0].note, "initiator SPI " + spi);
  EXPECT_TRUE(edge_->Sim().Record().Find("5g-start").empty());

  // A second start while registering sends nothing and keeps the timer.
  auto timer = UESessTesting::ueTimer(*sess_);
  const std::size_t pending = clock_->Pending();
  srv_->StartRegisterSessionWithIKE();
  EXPECT_EQ(UESessTesting::ueTimer(*sess_), timer);
  EXPECT_EQ(clock_->Pending(), pending);
  // charon retransmits the first request; no new SA is made.
  ASSERT_TRUE(edge_->Trigger()->WaitPackets(spi, 2, std::chrono::seconds(10))) << peer_->Log();
  EXPECT_EQ(edge_->Trigger()->Spis(), std::vector<std::string>{spi});

  // Stop leaves list-sas empty; with no SA it only lists.
  srv_->StopRegisterSessionWithIKE();
  EXPECT_TRUE(Eventually([&] { return TaledgeSa().Text("state").empty(); }));
  logs.Clear();
  srv_->StopRegisterSessionWithIKE();
  EXPECT_EQ(logs.With("list-sas len = [0]").size(), 1u);

  // The registration timer (40 s, one of them gone) reaches failure
  // handling: no 5G-Start came, so 416.
  clock_->Advance(base::Second * 38);
  EXPECT_EQ(NextEvent(std::chrono::milliseconds(50)), nullptr);
  clock_->Advance(base::Second);
  auto ev = NextEvent();
  ASSERT_NE(ev, nullptr);
  EXPECT_EQ(testing::Show(*ev), "SessionConnectFailed 416 [User Registration Failed] [User Registration Failed] {}");
  EXPECT_TRUE(
      logs.WaitFor("UE_LOG: doFailure: UEState[REGISTERING]..ERROR: Timer Expired..TimerType[RegistrationTimer]"));
  EXPECT_TRUE(Eventually([&] { return sess_->GetState() == IDLE; }));
}

TEST_F(UeControllerCharon, UserAccessReportFailuresStopBeforeTheExchange) {
  srv_->LoadIPSecConfig(EdgeAddress(), "nai-edgeuser@corvanta.test", "edge.corvanta.test");
  common::SmartServerAddr.Set(EdgeAddress());
  struct Case {
    base::Error report;
    std::string event;
  } cases[] = {
      {base::Error::Wrap("LogEventUpdate:SUPI is not set. User might not be verified yet ", common::ErrSupiNotSet),
       "SessionConnectFailed 414 [User Registration Init Failed] [User Registration Rejected] {}"},
      {base::Error::New("post failed"),
       "SessionConnectFailed 401 [User Registration Init Failed] [User Registration Init Failed] {}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.report.Text());
    sess_->Cleanup();
    sess_ = NewUESess(srv_.get(), "", std::make_shared<UEProfile>());
    srv_->SetDefUeSess(sess_);
    LogUserAccessHook.Set([&]() -> base::Status { return base::Fail(c.report); });
    std::thread start([&] { srv_->StartRegisterSessionWithIKE(); });
    auto ev = NextEvent();
    start.join();
    ASSERT_NE(ev, nullptr);
    EXPECT_EQ(testing::Show(*ev), c.event);
    EXPECT_EQ(sess_->GetState(), IDLE);
    // charon was never asked: no SA, and nothing reached the edge.
    EXPECT_TRUE(TaledgeSa().Text("state").empty());
    EXPECT_TRUE(edge_->Trigger()->Spis().empty());
  }
}

}  // namespace
}  // namespace app
