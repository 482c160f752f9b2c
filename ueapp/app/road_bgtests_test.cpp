// The user's latency comparison and the VPN-bypass check on the whole road:
// the client against the edge simulator with charon and the real tunnel;
// the simulator's pcap shows what the client sent.
#include <gtest/gtest.h>

#include "common/utils/ping.h"
#include "tools/testpeers/require.h"
#include "ueapp/app/bgtests.h"
#include "ueapp/app/testing/road_world.h"
#include "ueapp/app/testing/test_util.h"
#include "ueapp/pingtest/pingtest.h"

namespace app {
namespace {

using namespace std::chrono_literals;
using edgesim::Dir;
using testing::LogCapture;
using testing::RoadOptions;
using testing::RoadWorld;

class RoadBgTests : public ::testing::Test {
 protected:
  void SetUp() override {
    EDGEWORLD_REQUIRE_CHARON();
    REQUIRE_PEER(::access("/dev/net/tun", R_OK | W_OK) == 0, "TUN");
    utils::SetPingInterval(0.01);
    pingtest::ClearCachedRows();
  }
  void TearDown() override {
    w_.reset();
    pingtest::ClearCachedRows();
    utils::SetPingInterval(1.0);
    common::SmartServerAddr.Set("");
    common::PublicIp.Set("");
    common::CurrentPublicIp.Set("");
    common::VpnPublicIp.Set("");
    common::Info.Set({});
  }
  RoadWorld& Open(RoadOptions o) {
    w_ = std::make_unique<RoadWorld>();
    EXPECT_TRUE(w_->Open(o));
    return *w_;
  }
  // The first event named `name`, once there is one.
  static std::optional<UeEvent> Named(RoadWorld& w, const std::string& name) {
    for (const auto& e : w.Events())
      if (e.EventName == name) return e;
    return std::nullopt;
  }
  // The user's latency comparison toward the world's edge, on a ue task: the
  // service core made the session at start (PopulateNaiUE).
  void StartPingTest(RoadWorld& w) {
    common::SmartServerAddr.Set(w.edge->World().EdgeAddress());
    w.InUe([&] { w.srv->PopulateNaiUE(); });
    w.GoUe([srv = w.srv] { srv->StartPingTest(); });
  }
  std::unique_ptr<RoadWorld> w_;
};

TEST_F(RoadBgTests, PingTestRegistersRunsAgainAndDeregisters) {
  RoadWorld& w = Open({.scenario = "register-eaptls", .pcap = "road_pingtest"});
  ASSERT_FALSE(HasFatalFailure());
  std::atomic<int> lists{0};
  w.cloud->Handle("GET", "/ptserver", [&](const fakecloud::Request&) {
    return fakecloud::Reply{
        200,
        ++lists == 1 ? R"([{"location":"first","ip":"10.45.0.53"}])" : R"([{"location":"second","ip":"10.45.0.53"}])",
        "application/json"};
  });
  LogCapture logs;
  StartPingTest(w);
  // The registration's three pauses are 3 s of the 10 s the test waits.
  ASSERT_TRUE(w.DriveUntil([&] { return Named(w, "GeoLatencyTestSuccess").has_value(); }))
      << w.edge->Sim().Record().Summary();
  auto ev = *Named(w, "GeoLatencyTestSuccess");
  EXPECT_EQ(ev.Code, 200u);
  EXPECT_EQ(ev.Data, "{}");
  EXPECT_EQ(RoadWorld::Show(w.Events()[0]).substr(0, 20), "SessionConnected 200");
  auto reports = w.cloud->Requests("/ptreport");
  ASSERT_EQ(reports.size(), 1u);  // the first run posted nothing
  const std::string& body = reports[0].body;
  const auto second = body.find("\"location\":\"second\"");
  const auto first = body.find("\"location\":\"first\"");
  ASSERT_NE(second, std::string::npos) << body;
  ASSERT_NE(first, std::string::npos) << body;
  EXPECT_LT(second, first);
  // The second run went through the tunnel: its ping reached the data network.
  EXPECT_NE(body.find("\"VpnConnected\":\"yes\""), std::string::npos) << body;
  // The session was asked to deregister: the request reached the network.
  ASSERT_TRUE(RoadWorld::Eventually([&] { return w.Received("dereg-request"); })) << w.edge->Sim().Record().Summary();
  auto out = platform::Run("tshark", {"-r", w.plainPcap, "-T", "fields", "-e", "nas_5gs.mm.message_type"});
  if (!testpeers::PeerMissing(out && out->exit_code == 0, "tshark")) {
    EXPECT_NE(out->out.find("0x45"), std::string::npos) << out->out;  // Deregistration Request
  }
}

TEST_F(RoadBgTests, PingTestWithASilentNetworkTimesOut) {
  RoadWorld& w = Open({.scenario = "no-start"});
  ASSERT_FALSE(HasFatalFailure());
  w.cloud->Handle("GET", "/ptserver", [](const fakecloud::Request&) {
    return fakecloud::Reply{200, R"([{"location":"edge","ip":"10.45.0.53"}])", "application/json"};
  });
  LogCapture logs;
  StartPingTest(w);
  ASSERT_TRUE(w.clock->Pass(base::Second));  // the pause before the initiation
  // The wait for the tunnel starts once the registration was started; it
  // ends 10 s of clock time later.
  ASSERT_TRUE(logs.WaitFor("UEUDPServer: Exiting: StartRegisterSessionWithIKE"));
  // The registration timer and the wait's own.
  ASSERT_TRUE(w.clock->WaitForPending(2));
  w.clock->Advance(base::Second * 9);
  EXPECT_FALSE(RoadWorld::Eventually([&] { return Named(w, "GeoLatencyTestFailed").has_value(); }, 200ms));
  w.clock->Advance(base::Second);
  ASSERT_TRUE(RoadWorld::Eventually([&] { return Named(w, "GeoLatencyTestFailed").has_value(); }))
      << "pending " << w.clock->Pending() << "\n"
      << fmt::format("{}", fmt::join(logs.Lines(), "\n"));
  auto ev = *Named(w, "GeoLatencyTestFailed");
  EXPECT_EQ(ev.Code, 408u);
  EXPECT_EQ(ev.DevMsg, "VPN connect Timeout");
  EXPECT_TRUE(w.cloud->Requests("/ptreport").empty());
}

// IPv6 copied into the test's configuration: over the IPv4-only tunnel a
// server's IPv6 address is pinged and fails ("failed" rows); a server
// without one is left out.
TEST_F(RoadBgTests, IPv6RowsFailOverTheIPv4Tunnel) {
  RoadWorld& w = Open({.scenario = "register-eaptls"});
  ASSERT_FALSE(HasFatalFailure());
  w.cloud->Handle("GET", "/ptserver", [](const fakecloud::Request&) {
    return fakecloud::Reply{200,
                            R"([{"location":"v4only","ip":"10.45.0.53"},)"
                            R"({"location":"dual","ip":"10.45.0.53","ipv6":"fd00:45::53"}])",
                            "application/json"};
  });
  w.InUe([&] { w.StartConnect(); });
  ASSERT_TRUE(w.DriveUntil([&] { return !w.Events().empty(); })) << w.edge->Sim().Record().Summary();
  ASSERT_EQ(w.Events()[0].Code, 200u) << RoadWorld::Show(w.Events()[0]);
  {
    std::lock_guard l(w.config->lock);
    w.config->IPv6Enabled = true;
  }
  base::Result<std::string> run = base::Failf("not run");
  w.InUe([&] {
    auto c = NewPingTestConfigFor(*w.srv);
    EXPECT_TRUE(c.IPv6);
    EXPECT_TRUE(c.VpnConnected);
    c.WithSendReport(true).WithCacheReport(false).WithReportType(pingtest::GeoLatencyReport);
    run = c.TryPingTestWithNotify();
  });
  EXPECT_TRUE(run) << run.error().Text();
  auto reports = w.cloud->Requests("/ptreport");
  ASSERT_EQ(reports.size(), 1u);
  std::vector<std::string> seen;
  std::function<void(const nlohmann::json&)> walk = [&](const nlohmann::json& j) {
    if (j.is_object() && j.contains("location")) {
      seen.push_back(j.value("location", "") + " " + j.value("ip", "") + " " + j.value("status", ""));
      return;
    }
    if (j.is_structured())
      for (const auto& v : j) walk(v);
  };
  walk(nlohmann::json::parse(reports[0].body));
  EXPECT_EQ(seen, std::vector<std::string>{"dual fd00:45::53 failed"}) << reports[0].body;
}

// The bypass check of an established session toward a public edge address:
// every probe sees the address the machine had before the tunnel, so the
// session is released.
TEST_F(RoadBgTests, BypassCheckReleasesTheSession) {
  RoadWorld& w = Open({.scenario = "register-aka", .pcap = "road_bypass", .edgeAddress = "198.51.100.20"});
  ASSERT_FALSE(HasFatalFailure());
  common::PublicIp.Set("198.51.100.7");  // what the cloud's IP echo answers
  common::UserInfo info;
  info.Supi = "nai-edgeuser@corvanta.test";
  common::Info.Set(info);
  LogCapture logs;
  w.InUe([&] { w.StartConnect(); });
  ASSERT_TRUE(w.DriveUntil([&] { return w.Events().size() >= 2; }, std::chrono::seconds(90)))
      << w.edge->Sim().Record().Summary();
  EXPECT_EQ(RoadWorld::Show(w.Events()[0]).substr(0, 20), "SessionConnected 200");
  EXPECT_EQ(RoadWorld::Show(w.Events()[1]),
            "DataSessionReleased 300 Packets are getting Bypassed / Packets are getting Bypassed {}");
  EXPECT_EQ(logs.With("Taledge [198.51.100.20] is not private IP. Will check for VPN bypass.").size(), 1u);
  EXPECT_EQ(w.cloud->Requests("/ip").size() >= 6, true);
  ASSERT_TRUE(w.cloud->WaitForRequests("/diag/event", 1));
  bool bypassEvent = false;
  for (const auto& r : w.cloud->Requests("/diag/event"))
    if (r.body.find("Traffic Bypassing") != std::string::npos && r.body.find("198.51.100.7") != std::string::npos)
      bypassEvent = true;
  EXPECT_TRUE(bypassEvent);
  EXPECT_EQ(common::VpnPublicIp.Get(), "");
  // One PDU Session Release Request reached the network.
  ASSERT_TRUE(RoadWorld::Eventually([&] { return w.Received("release-request"); }));
  EXPECT_EQ(w.edge->Sim().Record().Count("release-request", Dir::FromUe), 1u);
  auto out = platform::Run("tshark", {"-r", w.plainPcap, "-T", "fields", "-e", "nas_5gs.sm.message_type"});
  if (!testpeers::PeerMissing(out && out->exit_code == 0, "tshark")) {
    std::size_t n = 0;
    for (std::size_t p = out->out.find("0xd1"); p != std::string::npos; p = out->out.find("0xd1", p + 1)) ++n;
    EXPECT_EQ(n, 1u) << out->out;
  }
}

}  // namespace
}  // namespace app
