// The event manager against two real charons in two network namespaces (the
// pair of charon_pair.h), listening to the UE side: an IKEv2 exchange with a
// pre-shared key (userspace ESP through kernel-libipsec) brings "ike-updown"
// and "child-updown" to the sink; the daemon going away and coming back is
// reported and survived.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/base/eventually.h"
#include "nwu-vici/app/testing/charon_pair.h"
#include "nwu-vici/app/events.h"
#include "nwu-vici/app/testing/recording_sink.h"
#include "nwu-vici/app/records.h"
#include "nwu-vici/app/testing/test_util.h"
#include "tools/charon/charon_peer.h"
#include "tools/testpeers/require.h"

namespace vici {
namespace {

using testing::RecordingSink;

// Moves the calling thread (and the tasks it starts) into a namespace.
class EnterNetns {
 public:
  explicit EnterNetns(const std::string& name) {
    self_ = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    int fd = ::open(("/var/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    ok_ = self_ >= 0 && fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
    if (fd >= 0) ::close(fd);
  }
  ~EnterNetns() {
    if (self_ >= 0) {
      (void)::setns(self_, CLONE_NEWNET);
      ::close(self_);
    }
  }
  bool ok() const { return ok_; }

 private:
  int self_ = -1;
  bool ok_ = false;
};

TEST(ViciEventsWithCharon, SaEventsReachTheSinkAndTheListenerSurvivesARestart) {
  REQUIRE_PEER(charon::Available(), "charon-systemd/swanctl");
  REQUIRE_PEER(::geteuid() == 0, "root (for its network namespaces)");
  testing::CharonPair pair;
  ASSERT_TRUE(pair.ok()) << "could not start the two charons in their namespaces";
  auto& ns = pair.Netns();
  charon::Peer* a = &pair.Ue();
  charon::Peer* b = &pair.N3iwf();

  EnterNetns inA(ns.A());
  ASSERT_TRUE(inA.ok());
  std::string oldUri = ViciUri();
  SetViciUri(kDefaultViciUri);  // the namespace has its own loopback: the default port is ours
  testing::LogCapture log(logger::InfoLevel);
  auto sink = std::make_shared<RecordingSink>();
  auto m = std::make_unique<ViciEventManager>(sink);
  m->ListenAllEvents();

  base::Status e = InitiateIke("taledge", "taledge", 3, -1);
  EXPECT_TRUE(e) << e.error().Text() << a->Log();
  ASSERT_TRUE(sink->WaitFor([&] { return !sink->ike.empty() && !sink->child.empty(); })) << a->Log() << b->Log();
  IKENetStatus ike;
  IKEChildStatus child;
  {
    std::lock_guard l(sink->mu);
    ike = sink->ike[0];
    child = sink->child[0];
    EXPECT_TRUE(sink->errors.empty());
  }
  EXPECT_EQ(ike.ConnName, "taledge");
  EXPECT_EQ(ike.ConnStatus, "UP");
  EXPECT_EQ(ike.RemoteID, "edge.corvanta.test");
  EXPECT_GT(ike.ConnID, 0u);
  EXPECT_EQ(child.IkeConnName, "taledge");
  EXPECT_EQ(child.IkeID, ike.ConnID);
  EXPECT_EQ(child.ConnStatus, "UP");
  EXPECT_EQ(child.ConnState, "INSTALLED");
  EXPECT_TRUE(child.ConnName.starts_with("taledge")) << child.ConnName;
  EXPECT_GT(child.ConnID, 0u);
  // The daemon raises the events while it completes the SA; its listing
  // may show the SA a moment later.
  base::Result<std::vector<IkeInfo>> sas = base::Fail(base::Error::New("not listed yet"));
  ASSERT_TRUE(base::Eventually([&] {
    sas = GetAllIkeSa();
    return sas && sas->size() == 1u && sas->front().State == "ESTABLISHED";
  })) << (sas ? std::to_string(sas->size()) + " SAs" : sas.error().Text());
  EXPECT_EQ(sas->front().RemoteHost, ns.AddrB());

  // Terminating the SA brings the DOWN events.
  TerminateRequest t;
  t.Ike = "taledge";
  t.LogLevel = 3;
  t.Timeout = -1;
  e = TerminateConn(t);
  EXPECT_TRUE(e) << e.error().Text();
  ASSERT_TRUE(sink->WaitFor([&] {
    bool ikeDown = false, childDown = false;
    for (const auto& s : sink->ike) ikeDown |= s.ConnStatus == "DOWN" && s.ConnID == ike.ConnID;
    for (const auto& s : sink->child) childDown |= s.ConnStatus == "DOWN" && s.IkeID == ike.ConnID;
    return ikeDown && childDown;
  })) << a->Log();
  sas = GetAllIkeSa();
  ASSERT_TRUE(sas);
  EXPECT_TRUE(sas->empty());

  // The daemon dies: each listener reports its lost session once.
  a->Kill();
  ASSERT_TRUE(sink->WaitFor([&] {
    int n = 0;
    for (auto t : {EventIkeUpDown, EventChildUpDown, EventIkeRekey, EventChildRekey}) n += sink->ErrorsOf(t, "") > 0;
    return n == 4;
  }));
  {
    std::lock_guard l(sink->mu);
    for (auto t : {EventIkeUpDown, EventChildUpDown, EventIkeRekey, EventChildRekey}) {
      int lost = 0;
      for (const auto& er : sink->errors) lost += er.type == t && er.text.empty();
      EXPECT_EQ(lost, 1) << String(t);
    }
  }

  // Back again: the listeners register anew and the next SA's events arrive.
  ASSERT_TRUE(a->Restart());
  ASSERT_EQ(a->Swanctl({"--load-all", "--noprompt", "--file", a->Dir() + "/swanctl.conf"}).exit_code, 0);
  std::size_t before;
  {
    std::lock_guard l(sink->mu);
    before = sink->ike.size();
  }
  // The listeners retry once a second; each registers anew.
  auto reRegistered = [&] {
    for (auto t : {EventIkeUpDown, EventChildUpDown, EventIkeRekey, EventChildRekey}) {
      if (log.Count(fmt::format("EventListener[{}] registered successfully", String(t))) < 2) return false;
    }
    return true;
  };
  ASSERT_TRUE(base::Eventually(reRegistered));
  e = InitiateIke("taledge", "taledge", 3, -1);
  EXPECT_TRUE(e) << e.error().Text();
  EXPECT_TRUE(sink->WaitFor([&] {
    for (std::size_t i = before; i < sink->ike.size(); ++i) {
      if (sink->ike[i].ConnStatus == "UP") return true;
    }
    return false;
  })) << a->Log();

  m->Shutdown();
  SetViciUri(oldUri);
}

}  // namespace
}  // namespace vici
