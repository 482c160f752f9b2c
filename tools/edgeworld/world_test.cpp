/*
 * Checks the world against the real kernel: each test builds its own namespaces, changes links or
 * routes, and judges the result by pings, `ip` output and the platform layer's view. The metric
 * tests add a tun adapter beside the uplink and follow which of the two a destination is routed
 * to. Others cover the sweep of leftover namespaces and the helpers that run code, threads and
 * sockets inside a namespace. The tests make network namespaces and devices, so they need the
 * privileges for that.
 */
#include "tools/edgeworld/world.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>

#include <gtest/gtest.h>

#include "platform/netif/netif.h"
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
  // Copied out of the block so that the names can still be looked up after the destructor has run.
  std::string ue, edge;
  {
    auto w = World::Create({});
    ASSERT_TRUE(w) << w.error().Text();
    ue = (*w)->UeNs();
    edge = (*w)->EdgeNs();
    EXPECT_NE(ue, edge);
    // The number after the "u" is left unchecked, since it depends on how many worlds this process
    // has made before.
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
    // The literal addresses here are the defaults of WorldOptions; a change there has to be
    // followed in these strings.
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
  // The default edge address must be gone, which shows that the options replace the defaults and
  // do not add to them.
  EXPECT_FALSE(Ping((*w)->UeNs(), "10.231.100.1"));
  auto addrs = Ip((*w)->UeNs(), {"-4", "-o", "addr", "show", "dev", "up0"});
  ASSERT_TRUE(addrs);
  EXPECT_NE(addrs->find("10.77.0.20/24"), std::string::npos) << *addrs;
}

// Both worlds use the same addresses and device names, so nothing but their namespaces keeps them
// apart.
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
  // Only the edge end went down. The ue device is still administratively up, so the kernel keeps
  // its routes although no packet gets through.
  EXPECT_NE(routes->find("via 10.231.0.1"), std::string::npos) << *routes;
  ASSERT_TRUE(world.SetUplinkUp(0, true));
  EXPECT_TRUE(world.UplinkUp(0));
  // The ping can follow at once because SetUplinkUp() has waited for the carrier and flushed the
  // neighbour entries.
  EXPECT_TRUE(Ping(world.UeNs(), world.EdgeAddress()));
  // Refused by the range check before any command runs: with one uplink, 0 is the sole valid
  // number.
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
  // Reached over up1's own connected /24, so it answers while the default route is still on up0.
  EXPECT_TRUE(Ping(world.UeNs(), world.Gateway(1)));

  ASSERT_TRUE(world.SetUplinkUp(0, false));
  EXPECT_TRUE(world.PathUp()) << "uplink 1 still has its carrier";
  // A carrier on uplink 1 does not help yet: losing a link moves no routes, and they still point
  // at up0 until UseUplink() is called.
  EXPECT_FALSE(Ping(world.UeNs(), world.EdgeAddress()));

  ASSERT_TRUE(world.UseUplink(1));
  EXPECT_EQ(world.CurrentUplink(), 1);
  auto routes = Ip(world.UeNs(), {"route", "show"});
  ASSERT_TRUE(routes);
  EXPECT_NE(routes->find("default via 10.231.1.1 dev up1"), std::string::npos) << *routes;
  EXPECT_NE(routes->find("192.168.124.0/24 via 10.231.1.1 dev up1"), std::string::npos) << *routes;
  EXPECT_NE(routes->find("192.168.125.100 via 10.231.1.1 dev up1"), std::string::npos) << *routes;
  // Both uplinks use priority 0 here, so the replace itself took the old default away and no
  // separate delete was needed.
  EXPECT_EQ(routes->find("default via 10.231.0.1"), std::string::npos) << *routes;
  // The answers find their way back because the ue side now sends from up1's address, for which
  // the edge has a connected route on ed1.
  for (std::string addr : {world.EdgeAddress(), world.ProbeAddress(), std::string(kNasAddress)}) {
    EXPECT_TRUE(Ping(world.UeNs(), addr)) << addr;
  }
  ASSERT_TRUE(world.SetUplinkUp(1, false));
  EXPECT_FALSE(world.PathUp());
  // Two uplinks are numbered 0 and 1, so 2 is just past the end.
  EXPECT_FALSE(world.UseUplink(2));
}

// The world's routes made as the emulated system makes a network card's
// (route metric 0 plus the interface metric) read back as such, and a route
// added on an interface of a lower metric takes the traffic; the service's
// own default route (a full tunnel's) takes it whatever priority the
// uplink's default route has. A registry of the test's own holds the
// interface metrics it sets.
class WorldMetricTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this has to be a writable array.
    char dir[] = "/tmp/edgeworld-metric-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    dir_ = dir;
    ::setenv("CORVANTA_REGISTRY", (dir_ + "/hive.json").c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("CORVANTA_REGISTRY");
    // With an error code remove_all does not throw on a file system error, so a failed cleanup
    // does not fail the test.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // Runs `fn` in the ue namespace with the index of `dev` there.
  static void OnDevice(const World& w, const std::string& dev, const std::function<void(uint32_t)>& fn) {
    // An ASSERT that fails inside `fn` leaves only `fn`, and the test body goes on after this
    // call. Values that `fn` was to set may then still hold their initial state.
    ASSERT_TRUE(RunIn(w.UeNs(), [&] {
      uint32_t index = 0;
      ASSERT_EQ(platform::netif::IndexOfName(dev, &index), 0u) << dev;
      fn(index);
    }));
  }
  static std::string RouteGet(const World& w, const std::string& addr) {
    auto r = Ip(w.UeNs(), {"-4", "route", "get", addr});
    // The error text stands in for the route, so a failed lookup does not match the expected
    // device and shows up in the failure message.
    return r ? *r : r.error().Text();
  }
  std::string dir_;
};

TEST_F(WorldMetricTest, RoutesCarryTheUplinkMetricAndALowerMetricAdapterTakesTheDefault) {
  // Without a fixed priority RouteVia() asks UplinkMetric() and writes that value into each route.
  auto made = World::Create({.uplink_priority = std::nullopt});
  ASSERT_TRUE(made) << made.error().Text();
  World& w = **made;
  auto metric = w.UplinkMetric(0);
  ASSERT_TRUE(metric) << metric.error().Text();
  // The bound matters further down: the tunnel's default route comes to 1 + 1 = 2 and has to be
  // below the uplink's.
  EXPECT_GT(*metric, 2u) << "an Ethernet card's automatic metric";
  auto routes = Ip(w.UeNs(), {"-4", "route", "show"});
  ASSERT_TRUE(routes);
  for (std::string dst : {"default", "192.168.124.0/24", "192.168.125.100"})
    EXPECT_NE(routes->find(fmt::format("{} via 10.231.0.1 dev up0 metric {}", dst, *metric)), std::string::npos)
        << *routes;

  // The platform layer lists the default route as a route of metric 0.
  OnDevice(w, "up0", [&](uint32_t up0) {
    std::vector<platform::netif::Route> list;
    ASSERT_EQ(platform::netif::ListRoutes(AF_INET, &list), 0u);
    // Prefix 0 alone would match a default route on another device as well, so the index is
    // compared too.
    auto it = std::find_if(list.begin(), list.end(), [&](const auto& r) { return r.prefix == 0 && r.index == up0; });
    ASSERT_NE(it, list.end());
    // 999 makes a missing metric fail the comparison instead of passing as 0.
    EXPECT_EQ(it->metric.value_or(999), 0u);
    // The effective metric is route metric plus interface metric, here 0 plus the uplink's own,
    // which is also the number `ip` shows.
    EXPECT_EQ(it->effective_metric, *metric);
  });

  // An adapter of interface metric 1 whose default route has metric 1, as
  // the tunnel makes it: general traffic (the probe host) goes there; the
  // world's more specific routes stay on the uplink.
  auto tun = OpenTunIn(w.UeNs(), "wtun0");
  ASSERT_TRUE(tun) << tun.error().Text();
  ASSERT_TRUE(Ip(w.UeNs(), {"link", "set", "wtun0", "up"}));
  ASSERT_TRUE(Ip(w.UeNs(), {"addr", "add", "10.45.3.77/32", "dev", "wtun0"}));
  platform::netif::Route tunnel;
  tunnel.destination = platform::netif::IpAddress::Any(AF_INET);
  tunnel.next_hop = *platform::netif::IpAddress::Parse("10.45.3.1");
  tunnel.metric = 1;
  OnDevice(w, "wtun0", [&](uint32_t index) {
    ASSERT_EQ(platform::netif::SetInterfaceMetric(AF_INET, index, 1), 0u);
    // Stored in the captured route, so that the later DeleteRoute() names the same device.
    tunnel.index = index;
    ASSERT_EQ(platform::netif::CreateRoute(tunnel), 0u);
  });
  // The probe address matches nothing but default routes, so the metric decides. The NAS address
  // on the next line matches a /24, and a longer prefix beats any metric.
  EXPECT_NE(RouteGet(w, w.ProbeAddress()).find("dev wtun0"), std::string::npos) << RouteGet(w, w.ProbeAddress());
  EXPECT_NE(RouteGet(w, kNasAddress).find("dev up0"), std::string::npos) << RouteGet(w, kNasAddress);
  // The index is not needed again; OnDevice() serves here to run the call inside the ue namespace.
  OnDevice(w, "wtun0", [&](uint32_t) { ASSERT_EQ(platform::netif::DeleteRoute(tunnel), 0u); });
  EXPECT_NE(RouteGet(w, w.ProbeAddress()).find("dev up0"), std::string::npos) << RouteGet(w, w.ProbeAddress());
  ::close(*tun);
}

// A full tunnel's default route, made by the service through the platform
// layer on the data adapter, takes general traffic whatever the priority of
// the uplink's default route (dhclient 0, NetworkManager's wired 100,
// systemd-networkd 1024, the emulated system's interface metric); the
// pinned host route, the world's more specific routes and a LAN route stay
// on the uplink; the platform lists one default route through the adapter
// with its metric; its removal leaves `ip route` and `ip rule` as they were.
TEST_F(WorldMetricTest, TheServiceDefaultRouteWinsWhateverTheUplinkPriority) {
  namespace netif = platform::netif;
  // Row 0 is the hardest: the kernel prefers the lowest priority number and nothing is below 0, so
  // the tunnel cannot win there by a smaller number.
  const std::optional<uint32_t> rows[] = {0u, 100u, 1024u, std::nullopt};
  for (const auto& prio : rows) {
    // Names the row in each failure message, since the same lines run for all four.
    SCOPED_TRACE(prio ? std::to_string(*prio) : std::string("interface metric"));
    auto made = World::Create({.uplink_priority = prio});
    ASSERT_TRUE(made) << made.error().Text();
    World& w = **made;
    ASSERT_TRUE(Ip(w.UeNs(), {"route", "add", "10.231.7.0/24", "via", "10.231.0.1", "dev", "up0"}));
    auto tun = OpenTunIn(w.UeNs(), "wtun0");
    ASSERT_TRUE(tun) << tun.error().Text();
    ASSERT_TRUE(Ip(w.UeNs(), {"link", "set", "wtun0", "up"}));
    ASSERT_TRUE(Ip(w.UeNs(), {"addr", "add", "10.45.3.77/32", "dev", "wtun0"}));
    // Taken after the adapter is up and has its address, because those steps add kernel entries of
    // their own. From here on only the service's routes may make a difference.
    const std::string routesBefore = Ip(w.UeNs(), {"-4", "route", "show", "table", "all"}).value_or("?");
    const std::string rulesBefore = Ip(w.UeNs(), {"rule", "show"}).value_or("?");
    netif::Route tunnel;
    tunnel.destination = netif::IpAddress::Any(AF_INET);
    tunnel.next_hop = *netif::IpAddress::Parse("10.45.3.1");
    tunnel.metric = 1;
    // Both service routes are given this protocol value; the LAN route added with `ip` above is
    // not.
    tunnel.kernel_protocol = netif::kServiceRouteProtocol;
    // Without this host route the edge address would match only the default routes, and traffic to
    // the IKE daemon would go into the tunnel it is meant to carry.
    netif::Route pinned;
    pinned.destination = *netif::IpAddress::Parse(w.EdgeAddress());
    pinned.prefix = 32;
    pinned.next_hop = *netif::IpAddress::Parse("10.231.0.1");
    pinned.kernel_protocol = netif::kServiceRouteProtocol;
    OnDevice(w, "wtun0", [&](uint32_t index) {
      ASSERT_EQ(netif::SetInterfaceMetric(AF_INET, index, 1), 0u);
      tunnel.index = index;
      ASSERT_EQ(netif::CreateRoute(tunnel), 0u);
      // Making the same route twice has to be reported as a duplicate; the count of defaults
      // further down must still be 1.
      EXPECT_EQ(netif::CreateRoute(tunnel), netif::kErrObjectExists);
    });
    OnDevice(w, "up0", [&](uint32_t index) {
      pinned.index = index;
      ASSERT_EQ(netif::CreateRoute(pinned), 0u);
    });
    EXPECT_NE(RouteGet(w, w.ProbeAddress()).find("dev wtun0"), std::string::npos) << RouteGet(w, w.ProbeAddress());
    // An address that nothing in the world holds. `ip route get` only asks the kernel for its
    // choice and sends no packet, so no answer is needed.
    EXPECT_NE(RouteGet(w, "198.51.100.1").find("dev wtun0"), std::string::npos) << RouteGet(w, "198.51.100.1");
    // Each stays outside for a route of its own: the world's /24 for the NAS, the LAN /24, and the
    // pinned /32. All are longer than the default's prefix 0.
    for (const std::string& outside : {std::string(kNasAddress), std::string("10.231.7.9"), w.EdgeAddress()})
      EXPECT_NE(RouteGet(w, outside).find("dev up0"), std::string::npos) << outside << ": " << RouteGet(w, outside);
    // The platform's view: one default route through the adapter, with its
    // metric; the best route toward a host outside is that default route.
    OnDevice(w, "wtun0", [&](uint32_t index) {
      std::vector<netif::Route> list;
      ASSERT_EQ(netif::ListRoutes(AF_INET, &list), 0u);
      int defaults = 0;
      for (const auto& r : list) {
        if (r.index != index) continue;
        EXPECT_EQ(r.prefix, 0) << r.destination.ToString() << "/" << int(r.prefix);
        defaults += r.prefix == 0;
        EXPECT_EQ(r.metric.value_or(999), 1u);
        // Route metric 1 plus the interface metric 1 set above.
        EXPECT_EQ(r.effective_metric, 2u);
      }
      EXPECT_EQ(defaults, 1);
      netif::Route best;
      ASSERT_EQ(netif::GetBestRoute(*netif::IpAddress::Parse("198.51.100.1"), &best), 0u);
      EXPECT_EQ(best.index, index);
      EXPECT_EQ(best.prefix, 0);
      EXPECT_TRUE(best.destination.IsUnspecified());
    });
    // Teardown: the routes go, and nothing else changed.
    OnDevice(w, "wtun0", [&](uint32_t) { ASSERT_EQ(netif::DeleteRoute(tunnel), 0u); });
    // The pinned route has to be deleted as well, or the comparison with the earlier listing would
    // fail.
    OnDevice(w, "up0", [&](uint32_t) { ASSERT_EQ(netif::DeleteRoute(pinned), 0u); });
    EXPECT_NE(RouteGet(w, w.ProbeAddress()).find("dev up0"), std::string::npos) << RouteGet(w, w.ProbeAddress());
    // A comparison of the whole text over all tables, so a leftover in a table other than the main
    // one is noticed too.
    EXPECT_EQ(Ip(w.UeNs(), {"-4", "route", "show", "table", "all"}).value_or("?"), routesBefore);
    EXPECT_EQ(Ip(w.UeNs(), {"rule", "show"}).value_or("?"), rulesBefore);
    // A crash (no teardown): the next start finds and removes what the
    // service made, and only that.
    OnDevice(w, "wtun0", [&](uint32_t) { ASSERT_EQ(netif::CreateRoute(tunnel), 0u); });
    // The structs can be used again as they are: both devices still exist, so the stored indexes
    // still hold.
    OnDevice(w, "up0", [&](uint32_t) { ASSERT_EQ(netif::CreateRoute(pinned), 0u); });
    // The inner EXPECT checks the removal, the outer ASSERT that the namespace could be entered at
    // all.
    ASSERT_TRUE(RunIn(w.UeNs(), [] { EXPECT_EQ(netif::DeleteServiceRoutes(), 0u); }));
    // The earlier listing includes the LAN route and the world's own routes, so this also shows
    // that the cleanup spared them.
    EXPECT_EQ(Ip(w.UeNs(), {"-4", "route", "show", "table", "all"}).value_or("?"), routesBefore);
    ::close(*tun);
  }
}

TEST_F(WorldMetricTest, MovingToAnUplinkOfAnotherMetricLeavesOneDefaultRoute) {
  WorldOptions o;
  o.uplink_priority = std::nullopt;
  o.second_uplink = true;
  auto made = World::Create(o);
  ASSERT_TRUE(made) << made.error().Text();
  World& w = **made;
  // Sets up1 to a known metric, so that the move can be one between different priorities, where a
  // replace alone would leave the old routes standing.
  OnDevice(w, "up1", [&](uint32_t up1) { ASSERT_EQ(platform::netif::SetInterfaceMetric(AF_INET, up1, 40), 0u); });
  // A failed read becomes 0 and so cannot pass for 40.
  ASSERT_EQ(w.UplinkMetric(1).value_or(0), 40u);
  ASSERT_TRUE(w.UseUplink(1));
  auto routes = Ip(w.UeNs(), {"-4", "route", "show"});
  ASSERT_TRUE(routes);
  EXPECT_NE(routes->find("default via 10.231.1.1 dev up1 metric 40"), std::string::npos) << *routes;
  EXPECT_NE(routes->find("192.168.124.0/24 via 10.231.1.1 dev up1 metric 40"), std::string::npos) << *routes;
  // One search covers all three destinations. The connected route of up0 may stay, as it has no
  // "via".
  EXPECT_EQ(routes->find("via 10.231.0.1"), std::string::npos) << *routes;
  // And back to the first.
  ASSERT_TRUE(w.UseUplink(0));
  routes = Ip(w.UeNs(), {"-4", "route", "show"});
  ASSERT_TRUE(routes);
  // On the way back the deletes use the priority 40 that the first move recorded; a stale value
  // would leave up1's routes behind.
  EXPECT_EQ(routes->find("via 10.231.1.1"), std::string::npos) << *routes;
  EXPECT_TRUE(Ping(w.UeNs(), w.ProbeAddress()));
}

TEST(WorldTest, NamespacesOfEndedProcessesAreSweptAndLiveOnesKept) {
  // A process that has ended: its id is free.
  pid_t child = ::fork();
  // _exit ends the child without running the exit handlers it shares with the test program.
  if (child == 0) ::_exit(0);
  // The child also has to be reaped: until then it is a zombie, and signal 0 still succeeds on it,
  // so the sweep would take it for alive.
  ASSERT_GT(child, 0);
  ::waitpid(child, nullptr, 0);
  std::string stale_u = fmt::format("{}{}u0", kNamespacePrefix, child);
  std::string stale_e = fmt::format("{}{}e0", kNamespacePrefix, child);
  // The parent process is certainly another one than this and still running, so its namespace must
  // survive.
  std::string live = fmt::format("{}{}u99", kNamespacePrefix, ::getppid());
  // The "x" stands where the sweep expects the first digit, so the name yields process id 0 and is
  // passed over.
  std::string other = fmt::format("{}x{}", kNamespacePrefix, child);  // no world name
  for (const auto& ns : {stale_u, stale_e, live, other}) ASSERT_TRUE(Ip("", {"netns", "add", ns})) << ns;
  // Create() runs the sweep before it makes anything, so no separate call is needed.
  auto w = World::Create({});
  ASSERT_TRUE(w);
  EXPECT_FALSE(Listed(stale_u));
  EXPECT_FALSE(Listed(stale_e));
  EXPECT_TRUE(Listed(live));
  EXPECT_TRUE(Listed(other));
  // The sweep leaves these two alone by design, so the test removes them itself.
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
  // `ip netns exec` replaces itself with the command, so the id returned here is also that of the
  // sleep inside the namespace.
  auto orphan = platform::Spawn("ip", {"netns", "exec", stale, "sleep", "30"});
  ASSERT_TRUE(orphan);
  bool inside = false;
  // The spawned process needs a moment to enter. Sweeping earlier could miss it, so this waits up
  // to 500 times 10 ms, about five seconds.
  for (int i = 0; i < 500 && !inside; ++i) {
    auto pids = Ip("", {"netns", "pids", stale});
    inside = pids && pids->find(std::to_string(*orphan)) != std::string::npos;
    if (!inside) usleep(10000);
  }
  ASSERT_TRUE(inside);
  World::SweepStale(prefix);
  EXPECT_FALSE(Listed(stale));
  int status = 0;
  // The process is a child of this test, so waitpid can tell how it ended. SIGKILL shows that the
  // sweep ended it and not the 30 seconds running out.
  ASSERT_EQ(::waitpid(*orphan, &status, 0), *orphan);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
}

TEST(NetnsTest, CodeRunsAndSocketsOpenInsideTheNamedNamespace) {
  auto w = World::Create({});
  ASSERT_TRUE(w);
  const std::string ue = (*w)->UeNs();
  unsigned in_ue = 0, in_edge = 0, up0_edge = 0;
  // if_nametoindex gives 0 when the calling thread's namespace has no device of that name, which
  // makes it a simple test of where the code runs.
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
  // A socket belongs to the namespace it was opened in, whichever thread uses it afterwards.
  ASSERT_TRUE(fd) << fd.error().Text();
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(9);
  inet_pton(AF_INET, (*w)->EdgeAddress().c_str(), &sa.sin_addr);
  // Connecting a datagram socket sends nothing but does look up a route, so it fails if the
  // socket's namespace has none to the edge.
  EXPECT_EQ(::connect(*fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << strerror(errno);
  ::close(*fd);

  // Starts as true so that the false expected below must have been written by StartThreadIn().
  bool entered = true;
  std::thread t = StartThreadIn(
      "no-such-namespace", [] { ADD_FAILURE() << "ran outside its namespace"; }, &entered);
  t.join();
  EXPECT_FALSE(entered);
  EXPECT_FALSE(RunIn("no-such-namespace", [] {}));
  // A name with path parts must be refused, not followed out of the directory that holds the
  // namespace names.
  EXPECT_FALSE(RunIn("../etc", [] {}));
  EXPECT_FALSE(OpenSocketIn("no-such-namespace", AF_INET, SOCK_DGRAM));
}

TEST(NetnsTest, EnterNamespaceMovesTheCallerAndTheThreadsItStarts) {
  auto w = World::Create({});
  ASSERT_TRUE(w);
  unsigned mine = 0, child = 0;
  // Entering a namespace moves the calling thread, so this is done on a thread of its own and the
  // test's main thread stays where it was.
  std::thread t([&] {
    ASSERT_TRUE(EnterNamespace((*w)->UeNs()));
    mine = if_nametoindex("up0");
    // A new thread starts in the namespace of the thread that creates it, so this one finds up0
    // without entering anything.
    std::thread c([&] { child = if_nametoindex("up0"); });
    c.join();
  });
  t.join();
  // If entering failed, the ASSERT ended just that thread and `mine` is still 0, which is caught
  // here.
  EXPECT_NE(mine, 0u);
  EXPECT_EQ(child, mine);
}

TEST(NetnsTest, SysctlsAreSetPerNamespace) {
  auto w = World::Create({});
  ASSERT_TRUE(w);
  ASSERT_TRUE(SetSysctl((*w)->UeNs(), "net/ipv4/conf/up0/rp_filter", "2"));
  // /proc/sys/net shows the values of the reader's own namespace, so the file has to be read by a
  // process inside it.
  auto r = ExecIn((*w)->UeNs(), {"cat", "/proc/sys/net/ipv4/conf/up0/rp_filter"});
  EXPECT_EQ(r.out, "2\n");
  auto e = ExecIn((*w)->EdgeNs(), {"cat", "/proc/sys/net/ipv4/conf/ed0/rp_filter"});
  EXPECT_NE(e.out, "2\n");
  // A device that does not exist has no such file, and the failed write must be reported. The next
  // line expects a key that climbs out with ".." to be refused.
  EXPECT_FALSE(SetSysctl((*w)->UeNs(), "net/ipv4/conf/no-such-dev/rp_filter", "0"));
  EXPECT_FALSE(SetSysctl((*w)->UeNs(), "net/../../etc/passwd", "0"));
}

}  // namespace
}  // namespace edgeworld
