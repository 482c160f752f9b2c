// The event manager against two real charons in two network namespaces: an
// IKEv2 exchange with a pre-shared key (userspace ESP through kernel-libipsec)
// brings "ike-updown" and "child-updown" to the sink; the daemon going away
// and coming back is reported and survived.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "nwu-vici/app/events.h"
#include "nwu-vici/app/recording_sink.h"
#include "nwu-vici/app/records.h"
#include "nwu-vici/app/test_util.h"
#include "tools/charon/charon_peer.h"
#include "tools/testpeers/require.h"

namespace vici {
namespace {

using testing::RecordingSink;

// The tunnel joins two inner subnets: a host-to-host tunnel between the IKE
// addresses themselves would route the IKE traffic into the tunnel.
std::string SwanctlConf(const std::string& me, const std::string& peer, const std::string& myId,
                        const std::string& peerId, const std::string& myNet, const std::string& peerNet) {
  return fmt::format(
      "connections {{\n"
      "  taledge {{\n"
      "    version = 2\n"
      "    local_addrs = {0}\n"
      "    remote_addrs = {1}\n"
      "    proposals = aes128-sha256-x25519\n"
      "    local {{ auth = psk\n id = {2} }}\n"
      "    remote {{ auth = psk\n id = {3} }}\n"
      "    children {{ taledge {{ local_ts = {4}\n remote_ts = {5}\n esp_proposals = aes128-sha256 }} }}\n"
      "  }}\n"
      "}}\n"
      "secrets {{ ike-1 {{ id-1 = {2}\n id-2 = {3}\n secret = \"corvanta-vici-test-psk\" }} }}\n",
      me, peer, myId, peerId, myNet, peerNet);
}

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
  auto ns = charon::NetnsPair::Create();
  ASSERT_TRUE(ns) << "could not create the namespaces";
  charon::Options ao;
  ao.netns = ns->A();
  ao.libipsec = true;
  ao.swanctlConf = SwanctlConf(ns->AddrA(), ns->AddrB(), "ue@corvanta.test", "edge.corvanta.test", "192.168.201.0/24",
                               "192.168.202.0/24");
  charon::Options bo = ao;
  bo.netns = ns->B();
  bo.swanctlConf = SwanctlConf(ns->AddrB(), ns->AddrA(), "edge.corvanta.test", "ue@corvanta.test", "192.168.202.0/24",
                               "192.168.201.0/24");
  // Each side owns an address of its inner subnet, the source of the tunnel's route.
  ASSERT_EQ(charon::Exec("", {"ip", "-n", ns->A(), "addr", "add", "192.168.201.1/32", "dev", "lo"}).exit_code, 0);
  ASSERT_EQ(charon::Exec("", {"ip", "-n", ns->B(), "addr", "add", "192.168.202.1/32", "dev", "lo"}).exit_code, 0);
  auto b = charon::Peer::Start(bo);
  ASSERT_TRUE(b);
  auto a = charon::Peer::Start(ao);
  ASSERT_TRUE(a);

  EnterNetns inA(ns->A());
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
  auto sas = GetAllIkeSa();
  ASSERT_TRUE(sas);
  ASSERT_EQ(sas->size(), 1u);
  EXPECT_EQ(sas->front().State, "ESTABLISHED");
  EXPECT_EQ(sas->front().RemoteHost, ns->AddrB());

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
  for (int i = 0; i < 300 && !reRegistered(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(reRegistered());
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
