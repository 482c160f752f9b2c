#include "tools/edgeworld/world.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "tools/edgeworld/netns.h"
#include "tools/edgeworld/test_util.h"

namespace edgeworld {
namespace {

using testing::ExecIn;
using testing::Ping;

bool Listed(const std::string& ns) {
  auto all = ListNamespaces();
  return std::find(all.begin(), all.end(), ns) != all.end();
}

TEST(WorldTest, MakesTwoNamespacesWhoseAddressesAnswerFromTheUeSide) {
  std::string ue, edge;
  {
    auto w = World::Create({});
    ASSERT_TRUE(w) << w.error().Text();
    ue = (*w)->UeNs();
    edge = (*w)->EdgeNs();
    EXPECT_NE(ue, edge);
    EXPECT_TRUE(ue.starts_with(fmt::format("{}{}u", kNamespacePrefix, ::getpid()))) << ue;
    EXPECT_TRUE(Listed(ue));
    EXPECT_TRUE(Listed(edge));
    for (std::string addr : {(*w)->EdgeAddress(), (*w)->ProbeAddress(), std::string(kNasAddress),
                             std::string(kUserPlaneAddress), (*w)->Gateway(0)}) {
      EXPECT_TRUE(Ping(ue, addr)) << addr;
    }
    // The NAS address holds its /24 without making the whole network local.
    EXPECT_FALSE(Ping(ue, "192.168.124.7"));
    auto routes = Ip(ue, {"route", "show"});
    ASSERT_TRUE(routes) << routes.error().Text();
    EXPECT_NE(routes->find("default via 10.231.0.1 dev up0"), std::string::npos) << *routes;
    EXPECT_NE(routes->find("192.168.124.0/24 via 10.231.0.1 dev up0"), std::string::npos) << *routes;
    EXPECT_NE(routes->find("192.168.125.100 via 10.231.0.1 dev up0"), std::string::npos) << *routes;
    EXPECT_TRUE((*w)->UplinkUp(0));
    EXPECT_TRUE((*w)->PathUp());
  }
  EXPECT_FALSE(Listed(ue));
  EXPECT_FALSE(Listed(edge));
}

TEST(WorldTest, SettingsChooseTheAddresses) {
  WorldOptions o;
  o.edge_address = "10.77.5.1";
  o.probe_address = "10.77.5.9";
  o.ue_address = "10.77.0.20";
  o.gateway = "10.77.0.10";
  auto w = World::Create(o);
  ASSERT_TRUE(w) << w.error().Text();
  EXPECT_TRUE(Ping((*w)->UeNs(), "10.77.5.1"));
  EXPECT_TRUE(Ping((*w)->UeNs(), "10.77.5.9"));
  EXPECT_FALSE(Ping((*w)->UeNs(), "10.231.100.1"));
  auto addrs = Ip((*w)->UeNs(), {"-4", "-o", "addr", "show", "dev", "up0"});
  ASSERT_TRUE(addrs);
  EXPECT_NE(addrs->find("10.77.0.20/24"), std::string::npos) << *addrs;
}

TEST(WorldTest, TwoWorldsOfOneProcessDoNotMeet) {
  auto a = World::Create({});
  auto b = World::Create({});
  ASSERT_TRUE(a && b);
  EXPECT_NE((*a)->UeNs(), (*b)->UeNs());
  EXPECT_TRUE(Ping((*a)->UeNs(), (*a)->EdgeAddress()));
  EXPECT_TRUE(Ping((*b)->UeNs(), (*b)->EdgeAddress()));
  // Taking a's uplink down leaves b alone.
  ASSERT_TRUE((*a)->SetUplinkUp(0, false));
  EXPECT_FALSE(Ping((*a)->UeNs(), (*a)->EdgeAddress()));
  EXPECT_TRUE(Ping((*b)->UeNs(), (*b)->EdgeAddress()));
}

TEST(WorldTest, LosingTheUplinkKeepsAddressesAndRoutesButStopsTraffic) {
  auto w = World::Create({});
  ASSERT_TRUE(w);
  World& world = **w;
  ASSERT_TRUE(world.SetUplinkUp(0, false));
  EXPECT_FALSE(world.UplinkUp(0));
  EXPECT_FALSE(world.PathUp());
  EXPECT_FALSE(Ping(world.UeNs(), world.EdgeAddress()));
  auto routes = Ip(world.UeNs(), {"route", "show", "default"});
  ASSERT_TRUE(routes);
  EXPECT_NE(routes->find("via 10.231.0.1"), std::string::npos) << *routes;
  ASSERT_TRUE(world.SetUplinkUp(0, true));
  EXPECT_TRUE(world.UplinkUp(0));
  EXPECT_TRUE(Ping(world.UeNs(), world.EdgeAddress()));
  EXPECT_FALSE(world.SetUplinkUp(1, false)) << "a world without a second uplink";
}

TEST(WorldTest, SecondUplinkTakesTheDefaultRouteOnRequest) {
  WorldOptions o;
  o.second_uplink = true;
  auto w = World::Create(o);
  ASSERT_TRUE(w) << w.error().Text();
  World& world = **w;
  EXPECT_EQ(world.Uplinks(), 2);
  EXPECT_EQ(world.CurrentUplink(), 0);
  EXPECT_TRUE(Ping(world.UeNs(), world.Gateway(1)));

  ASSERT_TRUE(world.SetUplinkUp(0, false));
  EXPECT_TRUE(world.PathUp()) << "uplink 1 still has its carrier";
  EXPECT_FALSE(Ping(world.UeNs(), world.EdgeAddress()));

  ASSERT_TRUE(world.UseUplink(1));
  EXPECT_EQ(world.CurrentUplink(), 1);
  auto routes = Ip(world.UeNs(), {"route", "show"});
  ASSERT_TRUE(routes);
  EXPECT_NE(routes->find("default via 10.231.1.1 dev up1"), std::string::npos) << *routes;
  EXPECT_NE(routes->find("192.168.124.0/24 via 10.231.1.1 dev up1"), std::string::npos) << *routes;
  EXPECT_NE(routes->find("192.168.125.100 via 10.231.1.1 dev up1"), std::string::npos) << *routes;
  EXPECT_EQ(routes->find("default via 10.231.0.1"), std::string::npos) << *routes;
  for (std::string addr : {world.EdgeAddress(), world.ProbeAddress(), std::string(kNasAddress)}) {
    EXPECT_TRUE(Ping(world.UeNs(), addr)) << addr;
  }
  ASSERT_TRUE(world.SetUplinkUp(1, false));
  EXPECT_FALSE(world.PathUp());
  EXPECT_FALSE(world.UseUplink(2));
}

TEST(WorldTest, NamespacesOfEndedProcessesAreSweptAndLiveOnesKept) {
  // A process that has ended: its id is free.
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  ::waitpid(child, nullptr, 0);
  std::string stale_u = fmt::format("{}{}u0", kNamespacePrefix, child);
  std::string stale_e = fmt::format("{}{}e0", kNamespacePrefix, child);
  std::string live = fmt::format("{}{}u99", kNamespacePrefix, ::getppid());
  std::string other = fmt::format("{}x{}", kNamespacePrefix, child);  // no world name
  for (const auto& ns : {stale_u, stale_e, live, other}) ASSERT_TRUE(Ip("", {"netns", "add", ns})) << ns;
  auto w = World::Create({});
  ASSERT_TRUE(w);
  EXPECT_FALSE(Listed(stale_u));
  EXPECT_FALSE(Listed(stale_e));
  EXPECT_TRUE(Listed(live));
  EXPECT_TRUE(Listed(other));
  for (const auto& ns : {live, other}) (void)Ip("", {"netns", "del", ns});
}

TEST(WorldTest, TheSweepEndsWhatAnEndedProcessLeftRunningInItsNamespace) {
  // A prefix of this test's own, so that no other process's sweep takes the
  // namespace first.
  std::string prefix = fmt::format("{}t{}x", kNamespacePrefix, ::getpid());
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  ::waitpid(child, nullptr, 0);
  std::string stale = fmt::format("{}{}u0", prefix, child);
  ASSERT_TRUE(Ip("", {"netns", "add", stale}));
  auto orphan = platform::Spawn("ip", {"netns", "exec", stale, "sleep", "30"});
  ASSERT_TRUE(orphan);
  bool inside = false;
  for (int i = 0; i < 500 && !inside; ++i) {
    auto pids = Ip("", {"netns", "pids", stale});
    inside = pids && pids->find(std::to_string(*orphan)) != std::string::npos;
    if (!inside) usleep(10000);
  }
  ASSERT_TRUE(inside);
  World::SweepStale(prefix);
  EXPECT_FALSE(Listed(stale));
  int status = 0;
  ASSERT_EQ(::waitpid(*orphan, &status, 0), *orphan);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
}

TEST(NetnsTest, CodeRunsAndSocketsOpenInsideTheNamedNamespace) {
  auto w = World::Create({});
  ASSERT_TRUE(w);
  const std::string ue = (*w)->UeNs();
  unsigned in_ue = 0, in_edge = 0, up0_edge = 0;
  ASSERT_TRUE(RunIn(ue, [&] { in_ue = if_nametoindex("up0"); }));
  ASSERT_TRUE(RunIn((*w)->EdgeNs(), [&] {
    in_edge = if_nametoindex("ed0");
    up0_edge = if_nametoindex("up0");
  }));
  EXPECT_NE(in_ue, 0u);
  EXPECT_NE(in_edge, 0u);
  EXPECT_EQ(up0_edge, 0u);
  EXPECT_EQ(if_nametoindex("up0"), 0u) << "the caller's namespace is left alone";

  auto r = CallIn<int>(ue, []() -> base::Result<int> { return static_cast<int>(if_nametoindex("up0")); });
  ASSERT_TRUE(r);
  EXPECT_EQ(static_cast<unsigned>(*r), in_ue);

  // A socket opened in the ue namespace reaches the edge from this thread.
  auto fd = OpenSocketIn(ue, AF_INET, SOCK_DGRAM);
  ASSERT_TRUE(fd) << fd.error().Text();
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(9);
  inet_pton(AF_INET, (*w)->EdgeAddress().c_str(), &sa.sin_addr);
  EXPECT_EQ(::connect(*fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << strerror(errno);
  ::close(*fd);

  bool entered = true;
  std::thread t = StartThreadIn(
      "no-such-namespace", [] { ADD_FAILURE() << "ran outside its namespace"; }, &entered);
  t.join();
  EXPECT_FALSE(entered);
  EXPECT_FALSE(RunIn("no-such-namespace", [] {}));
  EXPECT_FALSE(RunIn("../etc", [] {}));
  EXPECT_FALSE(OpenSocketIn("no-such-namespace", AF_INET, SOCK_DGRAM));
}

TEST(NetnsTest, EnterNamespaceMovesTheCallerAndTheThreadsItStarts) {
  auto w = World::Create({});
  ASSERT_TRUE(w);
  unsigned mine = 0, child = 0;
  std::thread t([&] {
    ASSERT_TRUE(EnterNamespace((*w)->UeNs()));
    mine = if_nametoindex("up0");
    std::thread c([&] { child = if_nametoindex("up0"); });
    c.join();
  });
  t.join();
  EXPECT_NE(mine, 0u);
  EXPECT_EQ(child, mine);
}

TEST(NetnsTest, SysctlsAreSetPerNamespace) {
  auto w = World::Create({});
  ASSERT_TRUE(w);
  ASSERT_TRUE(SetSysctl((*w)->UeNs(), "net/ipv4/conf/up0/rp_filter", "2"));
  auto r = ExecIn((*w)->UeNs(), {"cat", "/proc/sys/net/ipv4/conf/up0/rp_filter"});
  EXPECT_EQ(r.out, "2\n");
  auto e = ExecIn((*w)->EdgeNs(), {"cat", "/proc/sys/net/ipv4/conf/ed0/rp_filter"});
  EXPECT_NE(e.out, "2\n");
  EXPECT_FALSE(SetSysctl((*w)->UeNs(), "net/ipv4/conf/no-such-dev/rp_filter", "0"));
  EXPECT_FALSE(SetSysctl((*w)->UeNs(), "net/../../etc/passwd", "0"));
}

}  // namespace
}  // namespace edgeworld
