// The VICI client against a real strongSwan charon on a free loopback port.
#include <gtest/gtest.h>

#include <chrono>

#include "common/base/eventually.h"
#include "nwu-vici/app/commander.h"
#include "nwu-vici/app/testing/ike_config_fixture.h"
#include "nwu-vici/app/records.h"
#include "nwu-vici/app/session.h"
#include "nwu-vici/app/testing/test_util.h"
#include "platform/process.h"
#include "tools/charon/charon_peer.h"
#include "tools/testpeers/require.h"

namespace vici {
namespace {

class CharonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_PEER(charon::Available(), "charon-systemd/swanctl");
    peer_ = charon::Peer::Start({});
    ASSERT_TRUE(peer_) << "charon did not start";
    old_uri_ = ViciUri();
    SetViciUri(peer_->Uri());
  }
  void TearDown() override {
    if (peer_) SetViciUri(old_uri_);
    peer_.reset();
  }
  std::string Swanctl(std::vector<std::string> args) {
    auto r = peer_->Swanctl(std::move(args));
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    return r.out;
  }
  // A self-signed CA certificate made for the test.
  std::string MakeCert(const std::string& cn) {
    std::string key = peer_->Dir() + "/" + cn + ".key";
    std::string crt = peer_->Dir() + "/" + cn + ".pem";
    auto r = platform::Run("openssl", {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                       "-nodes", "-days", "2", "-subj", "/CN=" + cn, "-keyout", key, "-out", crt});
    EXPECT_TRUE(r && r->exit_code == 0);
    return crt;
  }

  std::unique_ptr<charon::Peer> peer_;
  std::string old_uri_;
};

TEST_F(CharonTest, VersionStatsAndIdleListSas) {
  EXPECT_TRUE(NewViciCommand(CmdVersion).Do());
  Commander stats = NewViciCommand(CmdStats);
  ASSERT_TRUE(stats.Do());
  auto* s = stats.Response<StatsResponse>();
  EXPECT_GT(s->Workers.Total, 0u);
  EXPECT_EQ(s->IkeSAs.Total, 0u);
  EXPECT_NE(std::find(s->Plugins.begin(), s->Plugins.end(), "vici"), s->Plugins.end());
  EXPECT_FALSE(s->Uptime.Since.empty());
  auto sas = GetAllIkeSa();
  ASSERT_TRUE(sas) << sas.error().Text();
  EXPECT_TRUE(sas->empty());
}

TEST_F(CharonTest, LoadedConnectionShowsInSwanctlAndUnloadRemovesIt) {
  auto conf = testing::GetIkeConfig("192.0.2.10", "user@corvanta.test", "edge.corvanta.test", {"10.9.0.2"});
  base::Status e = LoadIkeConnections(conf);
  ASSERT_TRUE(e) << e.error().Text();

  std::string out = Swanctl({"--list-conns"});
  EXPECT_NE(out.find("taledge: IKEv2"), std::string::npos) << out;
  EXPECT_NE(out.find("192.0.2.10"), std::string::npos) << out;
  EXPECT_NE(out.find("taledge: TUNNEL"), std::string::npos) << out;
  EXPECT_NE(out.find("taledge-0: TUNNEL"), std::string::npos) << out;
  EXPECT_NE(out.find("192.168.124.0/24"), std::string::npos) << out;
  EXPECT_NE(out.find("192.168.125.100/32"), std::string::npos) << out;
  EXPECT_NE(out.find("user@corvanta.test"), std::string::npos) << out;

  auto conns = GetAllIkeConns();
  ASSERT_TRUE(conns) << conns.error().Text();
  ASSERT_EQ(conns->size(), 1u);
  const Connections& c = conns->front();
  EXPECT_EQ(c.Name, "taledge");
  ASSERT_EQ(c.RemoteAddrs.size(), 1u);
  EXPECT_EQ(c.RemoteAddrs[0], "192.0.2.10");
  EXPECT_EQ(c.Version, "IKEv2");
  EXPECT_EQ(c.ReKeyTime, 21600u);
  ASSERT_EQ(c.Children.size(), 2u);
  EXPECT_EQ(c.Children.at("taledge").ListRemoteTS, std::vector<std::string>{"192.168.124.0/24"});
  EXPECT_EQ(c.Children.at("taledge-0").ListRemoteTS, std::vector<std::string>{"192.168.125.100/32"});
  EXPECT_EQ(c.Local.Id, "user@corvanta.test");

  ASSERT_TRUE(UnloadIkeConns("taledge"));
  EXPECT_EQ(Swanctl({"--list-conns"}).find("taledge"), std::string::npos);
  conns = GetAllIkeConns();
  ASSERT_TRUE(conns);
  EXPECT_TRUE(conns->empty());
}

TEST_F(CharonTest, DaemonRefusalsComeBackAtOnceWithTheDaemonsText) {
  auto start = std::chrono::steady_clock::now();
  base::Status e = UnloadIkeConns("taledge");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Text(),
            "failed to Unload Vici conn[taledge]..ERROR:failed to execute Vici Command[unload-conn]...ERROR: "
            "command failed: unload: connection 'taledge' not found");

  auto conf = testing::GetIkeConfig("192.0.2.10", "u", "gw", {});
  conf["taledge"].IkeProposals = {"no-such-proposal"};
  e = LoadIkeConnections(conf);
  ASSERT_FALSE(e);
  EXPECT_NE(e.error().Text().find("failed to Load Vici conn..ERROR:failed to execute Vici Command[load-conn]...ERROR: "
                                  "command failed: "),
            std::string::npos)
      << e.error().Text();
  EXPECT_NE(e.error().Text().find("proposals"), std::string::npos) << e.error().Text();

  e = InitiateIke("taledge", "taledge", 3, -1);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Text(), "error while initiating IKE..ERROR: CHILD_SA config 'taledge' not found");
  // Far from the 20-second limit: every answer above was the daemon's own.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST_F(CharonTest, InitiateTowardAnUnreachablePeerReturnsTheDaemonsError) {
  auto conf = testing::GetIkeConfig("unresolvable.invalid", "u", "gw", {});
  ASSERT_TRUE(LoadIkeConnections(conf));
  auto start = std::chrono::steady_clock::now();
  base::Status e = InitiateIke("taledge", "taledge", 3, -1);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Text(), "error while initiating IKE..ERROR: establishing CHILD_SA 'taledge' failed");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

  TerminateRequest t;
  t.Ike = "taledge";
  t.LogLevel = 3;
  t.Timeout = -1;
  e = TerminateConn(t);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Text(), "error while terminating IKE..ERROR: no matching SAs to terminate found");
}

// A peer address where nobody answers, with the service's arguments (time-out
// -1): the daemon does not wait for the exchange, so the command succeeds at
// once with the IKE SA still connecting; the daemon then gives up by itself
// after its retransmits (made short here). (A waiting initiate, time-out 0,
// would return the daemon's "establishing CHILD_SA ... failed" instead, but
// charon 5.9.8 now and then never answers a waiting initiate that fails
// quickly, with swanctl as well; the 20-second limit covers that.)
TEST_F(CharonTest, InitiateTowardASilentPeerIsLeftToTheDaemon) {
  charon::Options o;
  // Long enough that the SA is still connecting when it is first listed on a
  // loaded machine, short enough that the daemon gives up within the wait below.
  o.settings = "  retransmit_tries = 1\n  retransmit_timeout = 1\n  retransmit_base = 1";
  peer_ = charon::Peer::Start(o);
  ASSERT_TRUE(peer_);
  SetViciUri(peer_->Uri());
  int silentPort = 0;
  {
    asio::io_context io;
    asio::ip::udp::socket u(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.2"), 0));
    silentPort = u.local_endpoint().port();
  }
  auto conf = testing::GetIkeConfig("127.0.0.2", "u", "gw", {});
  conf["taledge"].RemortPort = static_cast<uint64_t>(silentPort);
  ASSERT_TRUE(LoadIkeConnections(conf));

  base::Status e = InitiateIke("taledge", "taledge", 3, -1);
  EXPECT_TRUE(e) << e.error().Text();
  auto sas = GetAllIkeSa();
  ASSERT_TRUE(sas) << sas.error().Text();
  ASSERT_EQ(sas->size(), 1u);
  EXPECT_EQ(sas->front().Name, "taledge");
  EXPECT_EQ(sas->front().State, "CONNECTING");
  EXPECT_EQ(sas->front().RemoteHost, "127.0.0.2");
  EXPECT_EQ(sas->front().RemotePort, std::to_string(silentPort));

  // The daemon gives up after about two seconds; a loaded machine may take
  // longer. Its log line may land in the file just after the SA is gone.
  EXPECT_TRUE(base::Eventually(
      [&] {
        sas = GetAllIkeSa();
        return sas && sas->empty();
      },
      std::chrono::seconds(20)));
  ASSERT_TRUE(sas);
  EXPECT_TRUE(sas->empty());
  EXPECT_TRUE(base::Eventually([&] {
    return peer_->Log().find("establishing IKE_SA failed, peer not responding") != std::string::npos;
  })) << peer_->Log();
}

TEST_F(CharonTest, LoadedCertificateIsListed) {
  std::string crt = MakeCert("Corvanta VICI Test CA");
  base::Status e = LoadIkeCert("X509", "CA", crt);
  ASSERT_TRUE(e) << e.error().Text();
  std::string out = Swanctl({"--list-certs"});
  EXPECT_NE(out.find("CN=Corvanta VICI Test CA"), std::string::npos) << out;

  // PEM armour around bytes that are no certificate: the daemon's refusal.
  std::string bad = peer_->Dir() + "/bad.pem";
  std::ofstream(bad) << "-----BEGIN CERTIFICATE-----\nQUJDREVGR0g=\n-----END CERTIFICATE-----\n";
  e = LoadIkeCert("X509", "CA", bad);
  ASSERT_FALSE(e);
  EXPECT_NE(e.error().Text().find("failed to Load Vici Certs..ERROR:failed to execute Vici Command[load-cert]...ERROR: "
                                  "command failed: "),
            std::string::npos)
      << e.error().Text();
}

TEST_F(CharonTest, UnknownCommandAndEventAreRefused) {
  auto s = Session::New(peer_->Uri());
  ASSERT_TRUE(s);
  auto r = (*s)->CommandRequest("no-such-command", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "vici: unknown command \"no-such-command\"");
  auto sub = (*s)->Subscribe("no-such-event");
  ASSERT_FALSE(sub);
  EXPECT_EQ(sub.error().Text(), "vici: unknown event \"no-such-event\"");
  ASSERT_TRUE((*s)->Subscribe("ike-updown"));
  auto v = (*s)->CommandRequest("version", {});
  ASSERT_TRUE(v) << v.error().Text();
  EXPECT_EQ(v->Text("daemon"), "charon-systemd");
}

// The daemon's control socket as a root-only Unix socket: commands, streamed
// commands and events over unix://.
TEST_F(CharonTest, UnixSocketEndpoint) {
  charon::Options o;
  o.unixSocket = true;
  peer_ = charon::Peer::Start(o);
  ASSERT_TRUE(peer_);
  ASSERT_TRUE(peer_->Uri().starts_with("unix://"));
  SetViciUri(peer_->Uri());
  Commander stats = NewViciCommand(CmdStats);
  ASSERT_TRUE(stats.Do());
  auto sas = GetAllIkeSa();
  ASSERT_TRUE(sas) << sas.error().Text();
  EXPECT_TRUE(sas->empty());
  auto s = Session::New(peer_->Uri());
  ASSERT_TRUE(s) << s.error().Text();
  ASSERT_TRUE((*s)->Subscribe("ike-updown"));
  auto v = (*s)->CommandRequest("version", {});
  ASSERT_TRUE(v) << v.error().Text();
  EXPECT_EQ(v->Text("daemon"), "charon-systemd");
}

}  // namespace
}  // namespace vici
