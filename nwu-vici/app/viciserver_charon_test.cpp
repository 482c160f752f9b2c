// The session server end to end with the real IKE daemon: the responder of a
// charon pair is the N3IWF side, whose events reach the server's own event
// manager and whose commands the sessions start; the UE side brings IKE SAs
// up and down. Beside them: redis-server, the fake session manager on the
// router and the NWu peer (see server_world.h). The session timers and the
// pause before a child SA down event run on the manual clock.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "nwu-vici/app/testing/charon_pair.h"
#include "nwu-vici/app/testing/server_world.h"

namespace vici {
namespace {

using testing::ListedIke;

class VICIServerWithCharon : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_PEER(charon::Available(), "charon-systemd/swanctl");
    REQUIRE_PEER(::geteuid() == 0, "root (for its network namespaces)");
    pair_ = std::make_unique<testing::CharonPair>();
    ASSERT_TRUE(pair_->ok()) << "could not start the two daemons in their namespaces";
    world_ = std::make_unique<testing::ServerWorld>();
    ASSERT_TRUE(world_->ok());
    world_->Cmd->ViciUri = pair_->N3iwf().Uri();
    uri_ = std::make_unique<testing::UriScope>(pair_->N3iwf().Uri());
    world_->Manager().SetAnswer(testing::FakeManager::Answer(msgrouter::Ok));
    // The manual clock moves 1 ms every 10 ms: the pause before a child SA
    // down event ends soon, and the sessions' 5000 ms timers, each running
    // for one exchange with the daemon, never come due.
    clock_ = std::dynamic_pointer_cast<base::ManualClock>(base::GetClockPtr());
    ASSERT_TRUE(clock_);
    mover_ = std::thread([this] {
      while (!stop_) {
        clock_->Advance(base::Millisecond);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
    world_->Server->EventManager().ListenAllEvents();
  }
  void TearDown() override {
    if (pair_ && pair_->ok()) pair_->Ue().Signal(SIGCONT);
    world_.reset();  // its event tasks may still wait for the clock
    stop_ = true;
    if (mover_.joinable()) mover_.join();
    uri_.reset();
    pair_.reset();
  }

  template <typename F>
  bool Until(F done) {
    return base::Eventually(done, testing::kCharonWait);
  }

  // The manager's requests of one code.
  std::vector<msgrouter::StreamReq> Got(uint32_t code) {
    std::vector<msgrouter::StreamReq> out;
    for (const auto& m : world_->Manager().Msgs())
      if (m.appmsgtype() == code) out.push_back(m);
    return out;
  }
  bool WaitGot(uint32_t code, std::size_t n) {
    return Until([&] { return Got(code).size() >= n; });
  }

  static const ListedIke* ById(const std::vector<ListedIke>& l, uint64_t id) {
    for (const auto& sa : l)
      if (sa.id == id) return &sa;
    return nullptr;
  }
  // The IKE SA of the responder that is not among `known`.
  uint64_t NewSa(const std::vector<uint64_t>& known) {
    for (const auto& sa : pair_->Sas())
      if (std::find(known.begin(), known.end(), sa.id) == known.end()) return sa.id;
    return 0;
  }

  std::unique_ptr<testing::CharonPair> pair_;
  std::unique_ptr<testing::ServerWorld> world_;
  std::unique_ptr<testing::UriScope> uri_;
  std::shared_ptr<base::ManualClock> clock_;
  std::atomic<bool> stop_{false};
  std::thread mover_;
};

TEST_F(VICIServerWithCharon, SessionsFollowTheDaemonsIkeAndChildSas) {
  auto& w = *world_;
  testing::LogCapture log;

  // An IKE SA comes up: its session is CONNECTED, with its checkpoint.
  pair_->Initiate();
  auto sas = pair_->WaitSas(1);
  ASSERT_EQ(sas.size(), 1u);
  const uint64_t first = sas[0].id;
  ASSERT_TRUE(Until([&] {
    auto s = w.Server->getCtxtSessFromMap(first);
    return s && s->CurState() == VICIStateConnected && w.Checkpoint(first).has_value();
  }));
  auto cp = *w.Checkpoint(first);
  EXPECT_EQ(cp["CurState"], 4);
  EXPECT_EQ(cp["CtxtID"], first);
  EXPECT_EQ(cp["UserID"], testing::kCharonUeId);
  EXPECT_EQ(cp["IkeStatus"]["ConnName"], "taledge");
  EXPECT_EQ(cp["IkeStatus"]["ConnStatus"], "UP");

  // The manager asks for a child SA while the UE side is held: the NWu side
  // gets its QoS parameters meanwhile.
  pair_->Ue().Signal(SIGSTOP);
  taledgeproto::CreateChildSAReq create;
  create.set_pdusessid(5);
  create.mutable_qosflowitem()->set_qfi(9);
  ASSERT_TRUE(w.Request(0, "70", std::to_string(first), create.SerializeAsString()));
  ASSERT_TRUE(
      Until([&] { return w.Server->getCtxtSessFromMap(first)->CurState() == VICIStateWaitForCreateChildStatus; }));
  ASSERT_TRUE(w.Nwu.Send(w.NwuAddr, EncodeVICIUDPMsg(NewVICIUDPMsg(100, first, {}))));
  auto qos = w.Nwu.Recv();
  ASSERT_TRUE(qos);
  const std::vector<uint8_t> ctx = VICIUtils::ConvUint64ToBytes(first);
  std::vector<uint8_t> want101 = {0x65, 0x00, 0x00, 0x14, 0x02, 0x01, 0x00, 0x04};
  want101.insert(want101.end(), ctx.begin(), ctx.end());
  for (uint8_t b : {0x02, 0x00, 0x05, 0x05, 0x01, 0x09, 0x00, 0x00}) want101.push_back(b);
  EXPECT_EQ(*qos, want101);
  EXPECT_TRUE(Got(1).empty());

  // Released: the child SA comes up and the manager hears of it.
  pair_->Ue().Signal(SIGCONT);
  uint64_t child = 0;
  ASSERT_TRUE(Until([&] {
    auto now = pair_->Sas();
    const ListedIke* sa = ById(now, first);
    if (!sa) return false;
    for (const auto& c : sa->children)
      if (c.name == "taledge-0" && c.state == "INSTALLED") child = c.id;
    return child != 0;
  })) << pair_->Listing();
  ASSERT_TRUE(WaitGot(1, 1));
  taledgeproto::CreateChildSARsp created;
  ASSERT_TRUE(created.ParseFromString(Got(1)[0].appinfo()));
  EXPECT_EQ(created.status(), 0u);
  EXPECT_EQ(created.childid(), child);
  EXPECT_EQ(Got(1)[0].dst().svcctxtid(), "70");
  ASSERT_TRUE(Until([&] { return w.Server->getCtxtSessFromMap(first)->CurState() == VICIStateConnected; }));

  // The manager deletes that child SA.
  taledgeproto::DeleteChildSAReq del;
  del.set_ikesaid(child);
  ASSERT_TRUE(w.Request(2, "70", std::to_string(first), del.SerializeAsString()));
  ASSERT_TRUE(WaitGot(3, 1));
  taledgeproto::DeleteChildSARsp deleted;
  ASSERT_TRUE(deleted.ParseFromString(Got(3)[0].appinfo()));
  EXPECT_EQ(deleted.returncode(), taledgeproto::Success);
  ASSERT_TRUE(Until([&] {
    auto now = pair_->Sas();
    const ListedIke* sa = ById(now, first);
    return sa && std::none_of(sa->children.begin(), sa->children.end(),
                              [&](const testing::ListedChild& c) { return c.id == child; });
  })) << pair_->Listing();

  // The UE comes back under a second IKE SA: the manager is asked to clean
  // up the first context on a bi stream, and on its Ok the session goes.
  pair_->Initiate();
  ASSERT_EQ(pair_->WaitSas(2).size(), 2u);
  const uint64_t second = NewSa({first});
  ASSERT_NE(second, 0u);
  ASSERT_TRUE(WaitGot(6, 1));
  auto cleanup = Got(6)[0];
  EXPECT_EQ(cleanup.type(), msgrouter::BiStreamReq);
  EXPECT_EQ(cleanup.src().svcctxtid(), std::to_string(first));
  EXPECT_EQ(cleanup.dst().svcctxtid(), "70");
  taledgeproto::CleanupRegContextReq cr;
  ASSERT_TRUE(cr.ParseFromString(cleanup.appinfo()));
  EXPECT_EQ(cr.sesscntxt(), 70u);
  EXPECT_TRUE(w.WaitGone(first));
  ASSERT_TRUE(w.WaitState(second, VICIStateConnected));

  // The manager deletes the second IKE SA: only that one ends, the first
  // (of the same connection name) stays.
  taledgeproto::DeleteIKESAReq delIke;
  delIke.set_ikesaid(second);
  ASSERT_TRUE(w.Request(4, "80", std::to_string(second), delIke.SerializeAsString()));
  ASSERT_TRUE(WaitGot(5, 1));
  taledgeproto::DeleteIKESARsp ikeDeleted;
  ASSERT_TRUE(ikeDeleted.ParseFromString(Got(5)[0].appinfo()));
  EXPECT_EQ(ikeDeleted.returncode(), taledgeproto::Success);
  EXPECT_EQ(Got(5)[0].dst().svcctxtid(), "80");
  EXPECT_TRUE(w.WaitGone(second));
  sas = pair_->WaitSas(1);
  ASSERT_EQ(sas.size(), 1u);
  EXPECT_EQ(sas[0].id, first);
  EXPECT_EQ(sas[0].state, "ESTABLISHED");

  // A third IKE SA, named by manager context 71 through a request the state
  // does not know, is dropped by the UE side: the manager is told on a uni
  // stream.
  pair_->Initiate();
  ASSERT_EQ(pair_->WaitSas(2).size(), 2u);
  const uint64_t third = NewSa({first});
  ASSERT_TRUE(w.WaitState(third, VICIStateConnected));
  EXPECT_EQ(Got(6).size(), 1u);  // the second context was gone already: nothing to clean up
  ASSERT_TRUE(w.Request(99, "71", std::to_string(third)));
  ASSERT_TRUE(Until([&] { return w.Server->getCtxtSessFromMap(third)->SessCtxtID() == 71; }));
  // (The manager's context is taken before the state sees the request.)
  EXPECT_TRUE(
      Until([&] { return log.HasLine("error", "Unknown message type [99] received in CONNECTED state for SvcVICI"); }));
  auto ueSas = pair_->Sas(true);
  ASSERT_EQ(ueSas.size(), 2u);
  const uint64_t ueThird = std::max(ueSas[0].id, ueSas[1].id);
  auto r = pair_->Ue().Swanctl({"--terminate", "--ike-id", std::to_string(ueThird)});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  ASSERT_TRUE(WaitGot(6, 2));
  auto gone = Got(6)[1];
  EXPECT_EQ(gone.type(), msgrouter::UniStreamReq);
  EXPECT_EQ(gone.src().svcctxtid(), std::to_string(third));
  ASSERT_TRUE(cr.ParseFromString(gone.appinfo()));
  EXPECT_EQ(cr.sesscntxt(), 71u);
  EXPECT_TRUE(w.WaitGone(third));
  EXPECT_EQ(pair_->WaitSas(1).size(), 1u);
}

}  // namespace
}  // namespace vici
