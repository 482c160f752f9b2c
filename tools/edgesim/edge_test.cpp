// The simulator wired into its test world: a real charon behind the VICI
// pass-through, the trigger, and the user plane carrying ping, DNS and HTTP
// through a data adapter made here as the tunnel would make it.
#include "tools/edgesim/edge.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include "common/base/eventually.h"
#include "tools/edgesim/test_ue.h"
#include "tools/edgeworld/dns.h"
#include "tools/edgeworld/netns.h"
#include "tools/edgeworld/test_util.h"

namespace edgesim {
namespace {

using namespace std::chrono_literals;
using testing::TestUe;
using testing::UeOptions;

std::optional<edgeworld::dns::Reply> Resolve(const std::string& ns, const std::string& server,
                                             const std::string& name) {
  auto r = edgeworld::dns::Ask(ns, server, name);
  if (!r) return std::nullopt;
  return *r;
}

std::string Fetch(const std::string& ns, const std::string& host) {
  std::string body;
  (void)edgeworld::RunIn(ns, [&] {
    httplib::Client cli(host, 80);
    cli.set_connection_timeout(2, 0);
    cli.set_read_timeout(2, 0);
    if (auto r = cli.Get("/"); r && r->status == 200) body = r->body;
  });
  return body;
}

TEST(EdgesimEdge, PassThroughAndUserPlaneFollowTheRoad) {
  EDGEWORLD_REQUIRE_CHARON();
  auto sc = ParseScenario("register-aka vici:child-down");
  ASSERT_TRUE(sc);
  UeOptions uo;
  uo.subscriber = sc->subscriber;
  uo.release = false;
  uo.timeout = 60s;
  // The UE's NAS connection comes from the ue namespace, known once the world stands.
  auto ueNsOfUe = std::make_shared<std::string>();
  uo.tcpSocket = [ueNsOfUe] {
    auto fd = edgeworld::OpenSocketIn(*ueNsOfUe, AF_INET, SOCK_STREAM);
    return fd ? *fd : -1;
  };
  TestUe ue(uo);
  ASSERT_TRUE(ue.Start());
  Settings st;
  st.standInPort = 0;
  st.innerPort = 0;
  st.eapPort = ue.EapPort();
  st.viciPort = ue.ViciPort();
  st.pki = std::make_shared<const Pki>(MakePki(sc->subscriber.Supi()));
  EdgeOptions eo;
  eo.charonUri = "tcp://127.0.0.1:4502";  // charon's VICI inside the ue namespace
  auto made = Edge::Make(*sc, st, eo);
  ASSERT_TRUE(made) << made.error().Text();
  Edge& edge = **made;
  const std::string ueNs = edge.World().UeNs();
  *ueNsOfUe = ueNs;
  ue.SetInnerPort(edge.Sim().InnerPort());

  auto peer = edgeworld::testing::StartCharon(edge.World());
  ASSERT_TRUE(peer) << "charon did not start";
  auto via = edgeworld::testing::SessionIn(ueNs, edge.Vici()->Uri());
  auto listener = edgeworld::testing::SessionIn(ueNs, edge.Vici()->Uri());
  ASSERT_TRUE(via && listener);
  ASSERT_TRUE(listener->Subscribe("child-updown"));
  ASSERT_TRUE(via->CommandRequest("load-conn", edgeworld::testing::TaledgeConn(edge.World().EdgeAddress())));
  ASSERT_TRUE(via->CommandRequest("initiate", edgeworld::testing::InitiateTaledge()));

  // The trigger starts the road.
  ASSERT_TRUE(base::Eventually([&] { return ue.Result().pduEstablished; }, 10s, 20ms)) << edge.Sim().Record().Summary();

  auto sas = via->StreamedCommandRequest("list-sas", "list-sa", {});
  ASSERT_TRUE(sas) << sas.error().Text();
  const vici::Message* sa = edgeworld::testing::FindSa(*sas);
  ASSERT_NE(sa, nullptr);
  EXPECT_EQ(sa->Text("state"), "ESTABLISHED");
  EXPECT_EQ(sa->Text("remote-host"), edge.World().EdgeAddress());
  // The data adapter, as the tunnel makes it: a TUN with the PDU address and
  // a route to the DNS server through it. The scenario's event follows it.
  auto tun = edgeworld::OpenTunIn(ueNs, "data0");
  ASSERT_TRUE(tun) << tun.error().Text();
  ASSERT_TRUE(edgeworld::IpBatch(ueNs, {{"addr", "add", sc->pduAddress + "/32", "dev", "data0"},
                                        {"link", "set", "data0", "up"},
                                        {"route", "add", sc->dns[0] + "/32", "dev", "data0"}}));
  ASSERT_TRUE(base::Eventually([&] { return edge.UserPlane()->Attached(); }, 10s, 20ms))
      << "the user plane did not take the data adapter";
  EXPECT_EQ(edge.UserPlane()->DataDevice(), "data0");
  auto ev = listener->NextEvent();
  ASSERT_TRUE(ev) << ev.error().Text();
  EXPECT_EQ(ev->name, "child-updown");
  EXPECT_TRUE(edgeworld::testing::Ping(ueNs, sc->dns[0]));
  auto found = Resolve(ueNs, sc->dns[0], "edge.corvanta.test");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->addresses, std::vector<std::string>{"10.45.0.80"});
  EXPECT_EQ(Fetch(ueNs, sc->dns[0]), edge.UserPlane()->Options().http_body);

  // The release ends the user plane; the redirect goes with it.
  ue.RequestRelease();
  ASSERT_TRUE(edge.Sim().Wait(20s));
  ue.Join();
  EXPECT_FALSE(edge.UserPlane()->Attached());
  EXPECT_FALSE(edgeworld::testing::Ping(ueNs, sc->dns[0]));
  auto filters = edgeworld::Tc(ueNs, {"filter", "show", "dev", "data0", "egress"});
  ASSERT_TRUE(filters);
  EXPECT_EQ(*filters, "");
  const auto& rec = edge.Sim().Record();
  EXPECT_EQ(rec.Failed(), std::vector<Check>{}) << rec.Summary();
  ASSERT_TRUE(rec.FindCheck("vici.established"));
  ASSERT_TRUE(rec.FindCheck("user-plane.detach"));
  ::close(*tun);
}

}  // namespace
}  // namespace edgesim
