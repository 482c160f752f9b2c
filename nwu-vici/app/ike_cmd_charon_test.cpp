// The session server's IKE daemon commands against real charons. Two daemons
// in two network namespaces with a pre-shared key (userspace ESP): the
// responder, the N3IWF side, holds the connection "taledge" with the
// children "taledge" and "taledge-0" and is reached by the commands over its
// Unix VICI socket; the initiator runs with reuse_ikesa = no, so initiating
// twice leaves the responder two IKE SAs of the one connection name.
// `swanctl --list-sas` on the responder is the truth.
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "common/base/eventually.h"
#include "nwu-vici/app/testing/charon_pair.h"
#include "nwu-vici/app/ike_cmd.h"
#include "nwu-vici/app/session.h"
#include "nwu-vici/app/testing/test_util.h"
#include "tools/charon/charon_peer.h"
#include "tools/testpeers/require.h"

namespace vici {
namespace {

using namespace std::chrono_literals;
using base::Eventually;

using testing::ListedIke;
constexpr auto kWait = testing::kCharonWait;

class IKECmdWithCharons : public ::testing::Test {
 protected:
  // The two requirements come first because the pair needs the charon programs and root for its
  // namespaces. ASSERT_TRUE leaves SetUp on failure, so ViciUri is only ever taken from a running
  // pair. It points at the N3IWF side, so the commands under test talk to the responder and not to
  // the initiator.
  void SetUp() override {
    REQUIRE_PEER(charon::Available(), "charon-systemd/swanctl");
    REQUIRE_PEER(::geteuid() == 0, "root (for its network namespaces)");
    pair_ = std::make_unique<testing::CharonPair>();
    ASSERT_TRUE(pair_->ok()) << "could not start the two daemons in their namespaces";
    cmd_.ViciUri = pair_->N3iwf().Uri();
  }
  void TearDown() override { pair_.reset(); }

  void Initiate() { pair_->Initiate(); }
  std::vector<ListedIke> Sas() { return pair_->Sas(); }
  std::string Listing() { return pair_->Listing(); }
  // Tests that index into the returned list assert its size first.
  std::vector<ListedIke> WaitSas(std::size_t n) { return pair_->WaitSas(n); }

  std::unique_ptr<testing::CharonPair> pair_;
  VICIIKECmd cmd_;
};

TEST_F(IKECmdWithCharons, IKESAsAreNamedAndTerminatedByTheirUniqueId) {
  Initiate();
  Initiate();
  auto sas = WaitSas(2);
  ASSERT_EQ(sas.size(), 2u);
  // Both SAs carry the same connection name, so a lookup by either id must give "taledge"; only
  // the id tells them apart.
  for (const auto& sa : sas) {
    EXPECT_EQ(sa.name, "taledge");
    EXPECT_EQ(sa.state, "ESTABLISHED");
    std::string name;
    auto s = cmd_.GetIKESAName(sa.id, name);
    ASSERT_TRUE(s) << s.error().Text();
    EXPECT_EQ(name, "taledge");
  }
  // Sorted by id, so the test does not depend on the order in which the daemon lists its SAs.
  uint64_t first = std::min(sas[0].id, sas[1].id), second = std::max(sas[0].id, sas[1].id);
  // Neither id is in the listing: with SAs 1 and 2 the loop asks for 0 and 102.
  for (uint64_t unknown : {uint64_t{0}, second + 100}) {
    // Filled beforehand to show that a failed lookup leaves the caller's string alone.
    std::string name = "kept";
    auto s = cmd_.GetIKESAName(unknown, name);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Text(), fmt::format("IKE-SA with ID {} not found", unknown));
    EXPECT_EQ(name, "kept");
  }

  // The second IKE SA ends; the first, of the same connection, stays.
  auto s = cmd_.SetupIKEConn("taledge", "terminate", 0, second);
  ASSERT_TRUE(s) << s.error().Text();
  // A count of one would also fit if the wrong SA had ended, so the id of the one that is left is
  // compared as well.
  sas = WaitSas(1);
  ASSERT_EQ(sas.size(), 1u);
  EXPECT_EQ(sas[0].id, first);
  EXPECT_EQ(sas[0].state, "ESTABLISHED");

  // Why not by name: the daemon's terminate of "ike" = the connection name
  // ends every IKE SA of that name.
  Initiate();
  // Two SAs must be up again before the terminate by name, or the count of zero at the end would
  // not show that it ended both.
  WaitSas(2);
  auto session = Session::New(pair_->N3iwf().Uri());
  ASSERT_TRUE(session);
  Message byName;
  // Sent over a raw session, because SetupIKEConn puts the SA's id and not its name in the request
  // when it ends an IKE SA.
  byName.Set("ike", "taledge");
  byName.Set("timeout", "-1");
  byName.Set("loglevel", "3");
  auto answer = (*session)->StreamedCommandRequest("terminate", "control-log", byName);
  ASSERT_TRUE(answer) << answer.error().Text();
  (void)(*session)->Close();
  WaitSas(0);
}

TEST_F(IKECmdWithCharons, AChildSAIsTerminatedByItsIdOnly) {
  Initiate();
  Initiate();
  auto sas = WaitSas(2);
  ASSERT_EQ(sas.size(), 2u);
  ASSERT_EQ(sas[0].children.size(), 1u) << Listing();
  ASSERT_EQ(sas[1].children.size(), 1u) << Listing();
  // Which SA is listed first does not matter: one child is picked to go, and the ids of both
  // parents are kept to find them again in later listings.
  uint64_t gone = sas[0].children[0].id, kept = sas[1].children[0].id;
  uint64_t ikeOfGone = sas[0].id, ikeOfKept = sas[1].id;
  // Returns a pointer into the vector it is given, or null when the id is not listed, so that
  // vector must outlive the pointer.
  auto byId = [](const std::vector<ListedIke>& l, uint64_t id) -> const ListedIke* {
    for (const auto& sa : l) {
      if (sa.id == id) return &sa;
    }
    return nullptr;
  };

  // The third argument is the child's id and is 32 bits wide, while the listing holds 64-bit ids,
  // hence the cast.
  auto s = cmd_.SetupIKEConn("taledge", "terminate", static_cast<uint32_t>(gone));
  ASSERT_TRUE(s) << s.error().Text();
  // The parent must still be listed, and without children. If the whole IKE SA had gone, byId
  // would give null and the wait would fail.
  ASSERT_TRUE(Eventually(
      [&] {
        auto now = Sas();
        const ListedIke* a = byId(now, ikeOfGone);
        return a && a->children.empty();
      },
      kWait))
      << Listing();
  // Held in a local because a and b point into it.
  auto now = Sas();
  ASSERT_EQ(now.size(), 2u);
  const ListedIke* a = byId(now, ikeOfGone);
  const ListedIke* b = byId(now, ikeOfKept);
  ASSERT_TRUE(a && b) << Listing();
  EXPECT_EQ(a->state, "ESTABLISHED");
  ASSERT_EQ(b->children.size(), 1u);
  EXPECT_EQ(b->children[0].id, kept);
  EXPECT_EQ(b->children[0].state, "INSTALLED");
}

TEST_F(IKECmdWithCharons, AChildIsInitiatedOnTheConnectionAndAnUnknownOneIsRefused) {
  Initiate();
  auto sas = WaitSas(1);
  ASSERT_EQ(sas.size(), 1u);
  std::string name;
  ASSERT_TRUE(cmd_.GetIKESAName(sas[0].id, name));

  // The number 0 is joined to the connection name to make the child name "taledge-0".
  auto s = cmd_.SetupChildSA(name, "initiate", 0);
  ASSERT_TRUE(s) << s.error().Text();
  ASSERT_TRUE(Eventually(
      [&] {
        auto now = Sas();
        // The new child has to join the IKE SA that is already up, so a second SA in the listing
        // does not count as success.
        if (now.size() != 1) return false;
        for (const auto& c : now[0].children) {
          if (c.name == "taledge-0" && c.state == "INSTALLED") return true;
        }
        return false;
      },
      kWait))
      << Listing() << pair_->N3iwf().Log();

  // The number 9 makes "taledge-9", which the connection does not have. The daemon's own reason
  // must come back behind the command's prefix.
  s = cmd_.SetupChildSA(name, "initiate", 9);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "VICI: Message Error: CHILD_SA config 'taledge-9' not found");
}

// A single daemon is enough for loading and listing a connection, since no SA is set up here; this
// fixture therefore does not ask for root.
class IKECmdWithCharon : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_PEER(charon::Available(), "charon-systemd/swanctl");
    charon::Options o;
    o.unixSocket = true;
    peer_ = charon::Peer::Start(o);
    ASSERT_TRUE(peer_) << "charon did not start";
    cmd_.ViciUri = peer_->Uri();
  }
  std::unique_ptr<charon::Peer> peer_;
  VICIIKECmd cmd_;
};

TEST_F(IKECmdWithCharon, TheLoadedConnectionIsListedWithBothChildren) {
  testing::LogCapture log(logger::InfoLevel);
  auto s = cmd_.LoadChildConns(NewIKEConfigMsg("10.9.0.2", "ue@corvanta.test", "edge.corvanta.test"));
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_TRUE(log.Has("Msg :: map[success:yes]"));
  auto r = peer_->Swanctl({"--list-conns"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  for (const char* want :
       {"taledge: IKEv2", "remote: 10.9.0.2", "ue@corvanta.test", "edge.corvanta.test", "taledge: TUNNEL",
        "taledge-0: TUNNEL", "remote: 192.168.124.0/24", "remote: 192.168.125.100/32"}) {
    EXPECT_NE(r.out.find(want), std::string::npos) << want << "\n" << r.out;
  }

  // The record passed in is not looked at afterwards. What the command read is checked through its
  // log lines.
  IKEConn unused;
  ASSERT_TRUE(cmd_.ListIKEConns("taledge", unused));
  EXPECT_TRUE(log.Has("Executing...(swanctl --list-conns taledge)"));
  bool listed = false;
  for (const auto& m : log.Messages()) listed |= m.starts_with("Msg Child 1: map[local_addrs:[%any]");
  EXPECT_TRUE(listed);
  EXPECT_TRUE(log.Has("remote_addrs [10.9.0.2]"));
  EXPECT_TRUE(log.Has("children"));
  EXPECT_TRUE(log.Has("   id ue@corvanta.test"));

  cmd_.GetIKEVersion("");
  bool daemon = false, version = false;
  for (const auto& m : log.Messages()) {
    daemon |= m.starts_with("daemon: charon");
    // Matches the major version only, so the test holds for any 5.x daemon.
    version |= m.starts_with("version: 5.");
  }
  EXPECT_TRUE(daemon && version);
}

}  // namespace
}  // namespace vici
