// The session's tunnel hand-off against a recording tunnel; the edge host
// lookup and the MTU change.
#include "ueapp/app/tunnel.h"

#include <gtest/gtest.h>

#include "ueapp/app/testing/session_testing.h"
#include "ueapp/app/testing/test_util.h"
#include "ueapp/app/tunnel_recorder.h"

namespace app {
namespace {

using testing::LogCapture;
using testing::TunnelRecorder;
using Strings = std::vector<std::string>;

// Makes the fixture's server the global one, with known addresses, DNS servers and one SA, so the
// tests can compare whole recorded calls as text.
class Tunnel : public testing::SessionFixture {
 protected:
  void SetUp() override {
    SessionFixture::SetUp();
    server.Set(srv_);
    VPNParameters.SMFUEIPAddress.Set("10.45.3.77");
    VPNParameters.UEIPAddress.Set("192.168.125.7");
    VPNParameters.UPIPAddress.Set(kUserPlaneAddress);
    config_->DNS = {"10.45.0.53", "10.45.0.54"};
    daemon_->SetSas({"taledge"});
  }
  void TearDown() override {
    // The function set by the MTU test captures that test's locals, so it must not stay installed
    // after it.
    common::SetMtuFun.Set(nullptr);
    SessionFixture::TearDown();
  }
  // As a member it installs the recording maker before SetUp runs and puts the default back after
  // TearDown.
  TunnelRecorder tunnels_;
};

TEST_F(Tunnel, StartMakesConfiguresAndKeepsTheTunnel) {
  LogCapture logs;
  ASSERT_TRUE(sess_->StartSvcVPNConn());
  EXPECT_EQ(tunnels_.Calls(), (Strings{"NewTalVPN(192.168.125.7, 192.168.125.100, 10.45.3.77, 10.9.9.9)",
                                       "SetDNS([10.45.0.53, 10.45.0.54])", "SetTalVPN", "Configure"}));
  EXPECT_NE(UESessTesting::vpn(*sess_).load(), nullptr);
  EXPECT_EQ(logs.With("UE_LOG: DATA IPSec Tunnel [SMF-UE-IP: 10.45.3.77, UE-IP: 192.168.125.7, "
                      "UP-IP: 192.168.125.100]")
                .size(),
            1u);
  EXPECT_EQ(logs.With("Starting Win VPN connection").size(), 1u);

  // Stopped early (a release), removed at clean-up.
  common::TalEdgeAddress.Set("198.51.100.1");
  tunnels_.Clear();
  ASSERT_TRUE(sess_->StopSvcVPNConn());
  EXPECT_EQ(common::TalEdgeAddress.Get(), "");
  // Stop alone: the routes and the tunnel held in vpn stay until RemoveWinRoutesSet2.
  EXPECT_EQ(tunnels_.Calls(), Strings{"Stop"});
  ASSERT_TRUE(sess_->RemoveWinRoutesSet2());
  EXPECT_EQ(tunnels_.Calls(), (Strings{"Stop", "RemoveRoutesSet2", "UnSetTalVpn"}));
  EXPECT_EQ(UESessTesting::vpn(*sess_).load(), nullptr);
  // Without a tunnel both do nothing.
  common::TalEdgeAddress.Set("198.51.100.1");
  ASSERT_TRUE(sess_->StopSvcVPNConn());
  ASSERT_TRUE(sess_->RemoveWinRoutesSet2());
  // The address survives because StopSvcVPNConn clears it just when vpn holds a tunnel; the call
  // count likewise stays at the three from before.
  EXPECT_EQ(common::TalEdgeAddress.Get(), "198.51.100.1");
  EXPECT_EQ(tunnels_.Calls().size(), 3u);
}

TEST_F(Tunnel, AFailedConfigureIsReturnedAndTheTunnelKeptForCleanup) {
  tunnels_.FailConfigure("edge host is no address");
  auto s = sess_->StartSvcVPNConn();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "Failed to configure Win TalVPN..ERROR: edge host is no address");
  // vpn was stored before Configure was called, so Cleanup still has a tunnel to take down.
  EXPECT_NE(UESessTesting::vpn(*sess_).load(), nullptr);
  sess_->Cleanup();
  EXPECT_EQ(tunnels_.Calls().back(), "UnSetTalVpn");
  EXPECT_EQ(UESessTesting::vpn(*sess_).load(), nullptr);
}

TEST_F(Tunnel, NoEstablishedSaGivesTheTunnelNoEdgeHost) {
  daemon_->SetSaList({{"taledge", "CONNECTING", "10.9.9.8"}});
  ASSERT_TRUE(sess_->StartSvcVPNConn());
  EXPECT_EQ(tunnels_.Calls().front(), "NewTalVPN(192.168.125.7, 192.168.125.100, 10.45.3.77, )");
}

TEST_F(Tunnel, EdgeHostIsTheFirstEstablishedSa) {
  struct Case {
    const char* name;
    std::vector<testing::FakeDaemon::Sa> sas;
    std::string host;
  };
  const Case cases[] = {
      {"connecting then established", {{"a", "CONNECTING", "10.9.9.1"}, {"b", "ESTABLISHED", "10.9.9.2"}}, "10.9.9.2"},
      {"two established", {{"a", "ESTABLISHED", "10.9.9.3"}, {"b", "ESTABLISHED", "10.9.9.4"}}, "10.9.9.3"},
      {"none established", {{"a", "CONNECTING", "10.9.9.1"}, {"b", "DELETING", "10.9.9.2"}}, ""},
      {"no SA", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    daemon_->SetSaList(c.sas);
    EXPECT_EQ(getN3iwfHost(), c.host);
  }
  // A listing that fails.
  LogCapture logs;
  // Without the daemon the listing fails. The result is the same "" as for no SA, so the log line
  // is what tells the two apart.
  daemon_.reset();
  EXPECT_EQ(getN3iwfHost(), "");
  EXPECT_EQ(logs.With("Failed to execute ViciCommand[list-sas]...ERROR: ").size(), 1u);
}

TEST_F(Tunnel, TheReleaseReportReachesTheCoreOnlyWhileEstablished) {
  ASSERT_TRUE(sess_->StartSvcVPNConn());
  auto report = tunnels_.Reporter();
  ASSERT_TRUE(report);
  for (UEState st : {REGISTERED, PDU_ESTABLISHING, PDU_RELEASING, IDLE}) {
    sess_->changeUeState(st);
    report("network is down");
    bool ready = true;
    config_->UeEvtRecv->TryRecv(&ready);
    // ready still true would mean that an event got through in a state where the report must be
    // dropped.
    EXPECT_FALSE(ready) << String(st);
  }
  sess_->changeUeState(PDU_ESTABLISHED);
  // Reported from a second thread, so that a send that waits for its receiver cannot block the
  // test.
  std::thread t([&] { report("network is down"); });
  auto ev = NextEvent();
  t.join();
  ASSERT_NE(ev, nullptr);
  EXPECT_EQ(ev->EventName, "DataSessionReleased");
  EXPECT_EQ(ev->Code, 300u);
  EXPECT_EQ(ev->UserMsg, "network is down");
  EXPECT_EQ(ev->DevMsg, "network is down");
  EXPECT_EQ(ev->Data, "{}");
  // The tunnel's reporter does not keep the session.
  std::weak_ptr<UESess> weak = sess_;
  sess_->Cleanup();
  srv_->SetDefUeSess(nullptr);
  sess_.reset();
  EXPECT_TRUE(testing::Eventually([&] { return weak.expired(); }));
  // The reporter still holds its weak pointer; with the session gone, lock() gives null and the
  // call does nothing.
  report("late");
}

TEST_F(Tunnel, MtuChange) {
  std::vector<uint32_t> adapterCalls;
  bool adapterFails = false;
  common::SetMtuFun.Set([&](uint32_t mtu) -> base::Status {
    adapterCalls.push_back(mtu);
    if (adapterFails) return base::Failf("netlink refused");
    return base::Ok();
  });
  // adapterSet tells whether the adapter function is reached, kept whether TunMTU takes the new
  // value. A refusing adapter is called but the value is not kept; without a connected session it
  // is the other way round.
  struct Case {
    const char* name;
    bool session;
    UEState state;
    bool tunnel;
    std::string intf;
    bool fails;
    std::string err;
    bool adapterSet;
    bool kept;
  };
  const Case cases[] = {
      {"no session", false, PDU_ESTABLISHED, true, "TalvoVirtualAdapter-2", false, "", false, true},
      {"registered", true, REGISTERED, true, "TalvoVirtualAdapter-2", false, "", false, true},
      {"releasing", true, PDU_RELEASING, true, "TalvoVirtualAdapter-2", false, "", false, true},
      {"connected", true, PDU_ESTABLISHED, true, "TalvoVirtualAdapter-2", false, "", true, true},
      {"connected, no tunnel", true, PDU_ESTABLISHED, false, "", false, "VPN is not initialized", false, false},
      {"connected, no adapter name", true, PDU_ESTABLISHED, true, "", false, "VPN Interface not configured", false,
       false},
      {"connected, adapter refuses", true, PDU_ESTABLISHED, true, "TalvoVirtualAdapter-2", true,
       "Failed to update MTU of tun interface[TalvoVirtualAdapter-2] when in Connected State ERROR: netlink "
       "refused ",
       true, false},
  };
  LogCapture logs;
  uint32_t mtu = 1300;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    common::TunMTU.Set(1400);
    adapterCalls.clear();
    adapterFails = c.fails;
    tunnels_.SetInterfaceName(c.intf);
    // In the first case sess_ is still established and has a tunnel, but the server does not know
    // it, so SetTunMTU sees no session.
    srv_->SetDefUeSess(c.session ? sess_ : nullptr);
    sess_->changeUeState(c.state);
    UESessTesting::vpn(*sess_).store(c.tunnel ? tunnels_.Make("a", "b", "c", "d") : nullptr);
    // The MTU counts up from 1300, so a value left by an earlier case cannot pass for the new one.
    // The fourth case, the connected one, gets 1304, which the log check below expects.
    auto s = SetTunMTU(++mtu);
    EXPECT_EQ(s ? "" : s.error().Text(), c.err);
    EXPECT_EQ(common::TunMTU.Get(), c.kept ? mtu : 1400u);
    EXPECT_EQ(adapterCalls, c.adapterSet ? std::vector<uint32_t>{mtu} : std::vector<uint32_t>{});
  }
  EXPECT_EQ(logs.With("Updating MTU. Current[1400] New[1301]").size(), 1u);
  EXPECT_EQ(logs.With("SetTunMTU:Setting MTU = 1304,Intf = TalvoVirtualAdapter-2").size(), 1u);
  UESessTesting::vpn(*sess_).store(nullptr);
  srv_->SetDefUeSess(sess_);
}

}  // namespace
}  // namespace app
