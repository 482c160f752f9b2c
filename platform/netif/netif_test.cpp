// Routes through this library in a network namespace of the test's own: the
// request socket a thread keeps between requests, the interface metrics kept
// while the registry hive stays the same, and the listing of routes made one
// after another on one socket against the same routes made by `ip route`.
#include <net/if.h>
#include <sched.h>
#include <sys/socket.h>

#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "platform/netif/netif.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "tools/testpeers/ownnetns.h"

namespace platform::netif {
namespace {

const testpeers::OwnNetns g_netns("netif-test");

void Ip(const std::vector<std::string>& args) {
  auto r = platform::Run("ip", args, {.merge_stderr = true});
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_EQ(r->exit_code, 0) << "ip " << fmt::format("{}", fmt::join(args, " ")) << ": " << r->out;
}

std::string IpOut(const std::vector<std::string>& args) {
  auto r = platform::Run("ip", args, {.merge_stderr = true});
  return r ? r->out : "";
}

Route V4(const std::string& dest, uint8_t prefix, const std::string& via, uint32_t index, uint32_t metric) {
  Route r;
  r.destination = *IpAddress::Parse(dest, AF_INET);
  r.prefix = prefix;
  r.next_hop = via.empty() ? IpAddress::Any(AF_INET) : *IpAddress::Parse(via, AF_INET);
  r.index = index;
  r.metric = metric;
  r.kernel_protocol = kServiceRouteProtocol;
  return r;
}

// A veth link (with a neighbour network) and a point-to-point TUN link.
class NetifRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    Ip({"link", "set", "lo", "up"});
    Ip({"link", "add", "nt-eth", "type", "veth", "peer", "name", "nt-peer"});
    Ip({"link", "set", "nt-peer", "up"});
    Ip({"addr", "add", "198.51.100.1/24", "dev", "nt-eth"});
    Ip({"link", "set", "nt-eth", "up"});
    Ip({"tuntap", "add", "dev", "nt-tun", "mode", "tun"});
    Ip({"addr", "add", "10.77.0.2/24", "dev", "nt-tun"});
    Ip({"link", "set", "nt-tun", "up"});
    ASSERT_EQ(IndexOfName("nt-eth", &eth_), kOk);
    ASSERT_EQ(IndexOfName("nt-tun", &tun_), kOk);
  }
  void TearDown() override {
    base::IgnoreError(platform::Run("ip", {"link", "del", "nt-eth"}), "clean-up: the device may be gone already");
    base::IgnoreError(platform::Run("ip", {"link", "del", "nt-tun"}), "clean-up: the device may be gone already");
    (void)registry::DeleteKey(InterfaceKey(AdapterName(eth_)));
    (void)registry::DeleteKey(InterfaceKey(AdapterName(tun_)));
  }
  // The service's IPv4 routes as the library lists them.
  static std::vector<Route> Ours() {
    std::vector<Route> all, ours;
    EXPECT_EQ(ListRoutes(AF_INET, &all), kOk);
    for (auto& r : all)
      if (r.kernel_protocol == kServiceRouteProtocol) ours.push_back(r);
    return ours;
  }
  uint32_t eth_ = 0, tun_ = 0;
};

bool Same(const Route& a, const Route& b) {
  return a.destination == b.destination && a.prefix == b.prefix && a.next_hop == b.next_hop && a.index == b.index &&
         a.metric == b.metric && a.effective_metric == b.effective_metric && a.kernel_protocol == b.kernel_protocol;
}

std::string Text(const std::vector<Route>& rs) {
  std::string s;
  for (auto& r : rs)
    s += fmt::format("{}/{} via {} if {} metric {} eff {}\n", r.destination.ToString(), r.prefix,
                     r.next_hop.ToString(), r.index, r.metric.value_or(0), r.effective_metric);
  return s;
}

TEST_F(NetifRoutes, ListingOfRoutesMadeInARowEqualsTheSameRoutesMadeByIp) {
  ASSERT_TRUE(registry::SetDword(InterfaceKey(AdapterName(eth_)), "InterfaceMetric", 20));
  // Many requests in a row on the thread's one socket: gateways on both
  // links, on-link routes, metrics up to the saturated priority, the
  // service's default route (its two halves).
  std::vector<Route> rows;
  for (int i = 0; i < 300; ++i)
    rows.push_back(V4(fmt::format("100.64.{}.{}", i / 256, i % 256), 32, "10.77.0.1", tun_, 0xFFFFFFFFu));
  rows.push_back(V4("203.0.113.0", 24, "198.51.100.254", eth_, 5));
  rows.push_back(V4("192.0.2.0", 25, "", eth_, 1));
  rows.push_back(V4("0.0.0.0", 0, "10.77.0.1", tun_, 1));
  for (auto& r : rows) ASSERT_EQ(CreateRoute(r), kOk) << Text({r});
  EXPECT_EQ(CreateRoute(rows[7]), kErrObjectExists);
  const auto made = Ours();
  ASSERT_EQ(made.size(), rows.size());
  const std::string table = IpOut({"-4", "route", "show", "proto", "157"});

  // The same routes by `ip route` with the priorities the metric rules give:
  // route metric + interface metric, saturated.
  uint32_t tunMetric = 0;
  ASSERT_EQ(GetInterfaceMetric(AF_INET, tun_, &tunMetric), kOk);
  ASSERT_EQ(DeleteServiceRoutes(), kOk);
  ASSERT_TRUE(Ours().empty());
  std::string batch;
  for (int i = 0; i < 300; ++i)
    batch += fmt::format("route add 100.64.{}.{}/32 via 10.77.0.1 dev nt-tun onlink metric 4294967295 proto 157\n",
                         i / 256, i % 256);
  batch += "route add 203.0.113.0/24 via 198.51.100.254 dev nt-eth metric 25 proto 157\n";
  batch += "route add 192.0.2.0/25 dev nt-eth metric 21 proto 157\n";
  for (const char* half : {"0.0.0.0/1", "128.0.0.0/1"})
    batch += fmt::format("route add {} via 10.77.0.1 dev nt-tun onlink metric {} proto 157\n", half, 1 + tunMetric);
  auto r = platform::Run("ip", {"-batch", "-"}, {.stdin_data = batch, .merge_stderr = true});
  ASSERT_TRUE(r && r->exit_code == 0) << (r ? r->out : r.error().Text());
  const auto byIp = Ours();
  EXPECT_EQ(Text(made), Text(byIp));
  ASSERT_EQ(made.size(), byIp.size());
  for (std::size_t i = 0; i < made.size(); ++i) EXPECT_TRUE(Same(made[i], byIp[i])) << Text({made[i], byIp[i]});
  EXPECT_EQ(table, IpOut({"-4", "route", "show", "proto", "157"}));
  ASSERT_EQ(DeleteServiceRoutes(), kOk);
}

TEST_F(NetifRoutes, RoutesThatDifferOnlyInTheirMetricAreEachDeletedByTheirOwn) {
  // The edge host pinned twice through the same gateway (metric 1 and the
  // default), removed in either order; a delete without a metric takes one.
  ASSERT_TRUE(registry::SetDword(InterfaceKey(AdapterName(eth_)), "InterfaceMetric", 270));
  const Route pin = V4("203.0.113.5", 32, "198.51.100.254", eth_, 1);
  const Route host = V4("203.0.113.5", 32, "198.51.100.254", eth_, kDefaultRouteMetric);
  for (bool pinFirst : {true, false}) {
    SCOPED_TRACE(pinFirst ? "pin first" : "host route first");
    ASSERT_EQ(CreateRoute(pin), kOk);
    ASSERT_EQ(CreateRoute(host), kOk);
    const Route& first = pinFirst ? pin : host;
    const Route& second = pinFirst ? host : pin;
    ASSERT_EQ(DeleteRoute(first), kOk);
    auto left = Ours();
    ASSERT_EQ(left.size(), 1u) << Text(left);
    EXPECT_EQ(left[0].metric, second.metric) << Text(left);
    EXPECT_EQ(left[0].effective_metric, *second.metric + 270);
    EXPECT_EQ(DeleteRoute(first), kErrNotFound);
    ASSERT_EQ(DeleteRoute(second), kOk);
    EXPECT_TRUE(Ours().empty()) << Text(Ours());
  }
  Route any = pin;
  any.metric.reset();
  ASSERT_EQ(CreateRoute(pin), kOk);
  ASSERT_EQ(CreateRoute(host), kOk);
  ASSERT_EQ(DeleteRoute(any), kOk);
  EXPECT_EQ(Ours().size(), 1u);
  ASSERT_EQ(DeleteServiceRoutes(), kOk);
}

TEST_F(NetifRoutes, InterfaceMetricWrittenToTheRegistryByAnyoneTakesEffectAtOnce) {
  // Written straight into the hive, as another process would: no call of
  // this library hears of it.
  const std::string key = InterfaceKey(AdapterName(eth_));
  uint32_t automaticMetric = 0;
  ASSERT_EQ(GetInterfaceMetric(AF_INET, eth_, &automaticMetric), kOk);
  struct Case {
    uint32_t interfaceMetric;
    const char* dest;
    const char* priority;
  };
  for (const Case& c : {Case{30, "203.0.113.1", "metric 35"}, Case{50, "203.0.113.2", "metric 55"},
                        Case{7, "203.0.113.3", "metric 12"}}) {
    ASSERT_TRUE(registry::SetDword(key, "InterfaceMetric", c.interfaceMetric));
    uint32_t m = 0;
    ASSERT_EQ(GetInterfaceMetric(AF_INET, eth_, &m), kOk);
    EXPECT_EQ(m, c.interfaceMetric);
    ASSERT_EQ(CreateRoute(V4(c.dest, 32, "198.51.100.254", eth_, 5)), kOk);
    EXPECT_NE(IpOut({"route", "show", c.dest}).find(c.priority), std::string::npos)
        << c.interfaceMetric << ": " << IpOut({"route", "show", c.dest});
  }
  // A value gone: automatic again.
  ASSERT_TRUE(registry::DeleteValue(key, "InterfaceMetric"));
  bool automatic = false;
  uint32_t m = 0;
  ASSERT_EQ(GetInterfaceMetric(AF_INET, eth_, &m, &automatic), kOk);
  EXPECT_TRUE(automatic);
  EXPECT_EQ(m, automaticMetric);
  ASSERT_EQ(DeleteServiceRoutes(), kOk);
}

TEST_F(NetifRoutes, AThreadThatMovesToAnotherNamespaceTalksToThatNamespace) {
  // The thread makes a request here (its socket is kept), then moves into a
  // fresh namespace: its requests must reach the new one.
  std::vector<Route> seen;
  uint32_t created = 1, listed = 1;
  std::thread t([&] {
    (void)CreateRoute(V4("203.0.113.9", 32, "198.51.100.254", eth_, 1));
    if (::unshare(CLONE_NEWNET) != 0) return;
    listed = ListRoutes(AF_INET, &seen);
    created = CreateRoute(V4("203.0.113.10", 32, "198.51.100.254", eth_, 1));
  });
  t.join();
  EXPECT_EQ(listed, kOk);
  EXPECT_TRUE(seen.empty()) << Text(seen);  // a fresh namespace: loopback down, no routes
  EXPECT_NE(created, kOk);                  // no such interface there
  EXPECT_EQ(IpOut({"route", "show", "203.0.113.10"}), "");
  EXPECT_NE(IpOut({"route", "show", "203.0.113.9"}), "");
  ASSERT_EQ(DeleteServiceRoutes(), kOk);
}

// The listing of interfaces, asked for again after each change made by
// another program or by this library, shows the change: addresses of either
// family, MTU, alias, link state, a new link and a link gone. Asked for
// twice with no change between, it is the same.
TEST_F(NetifRoutes, ListingOfInterfacesFollowsEveryChange) {
  auto find = [](int family, const std::string& name) -> std::optional<Interface> {
    std::vector<Interface> all;
    EXPECT_EQ(ListInterfaces(family, &all), kOk);
    for (auto& i : all)
      if (i.name == name) return i;
    return std::nullopt;
  };
  auto has = [](const Interface& i, const std::string& addr) {
    for (auto& u : i.unicast)
      if (u.address.ToString() == addr) return true;
    return false;
  };
  struct Case {
    const char* what;
    std::function<void()> change;
    std::function<bool()> seen;
  };
  uint32_t ctx = 0;
  const Case cases[] = {
      {"address added by ip",
       [&] {
         Ip({"addr", "add", "198.51.100.7/24", "dev", "nt-eth"});
       },
       [&] { return has(*find(AF_INET, "nt-eth"), "198.51.100.7"); }},
      {"IPv6 address added here", [&] { ASSERT_EQ(AddAddress(eth_, *IpAddress::Parse("2001:db8::7"), 64, &ctx), kOk); },
       [&] {
         return has(*find(AF_INET6, "nt-eth"), "2001:db8::7") && has(*find(AF_UNSPEC, "nt-eth"), "2001:db8::7") &&
                !has(*find(AF_INET, "nt-eth"), "2001:db8::7");
       }},
      {"address removed by ip",
       [&] {
         Ip({"addr", "del", "198.51.100.7/24", "dev", "nt-eth"});
       },
       [&] { return !has(*find(AF_INET, "nt-eth"), "198.51.100.7"); }},
      {"MTU set by ip",
       [&] {
         Ip({"link", "set", "nt-eth", "mtu", "1400"});
       },
       [&] { return find(AF_INET, "nt-eth")->mtu == 1400; }},
      {"alias set by ip",
       [&] {
         Ip({"link", "set", "nt-eth", "alias", "uplink"});
       },
       [&] { return find(AF_INET, "nt-eth")->description == "uplink"; }},
      {"link set down by ip",
       [&] {
         Ip({"link", "set", "nt-tun", "down"});
       },
       [&] { return (find(AF_INET, "nt-tun")->flags & IFF_UP) == 0; }},
      {"link set up here", [&] { ASSERT_EQ(SetLinkUp(tun_, true), kOk); },
       [&] { return (find(AF_INET, "nt-tun")->flags & IFF_UP) != 0; }},
      {"link added by ip",
       [&] {
         Ip({"tuntap", "add", "dev", "nt-extra", "mode", "tun"});
       },
       [&] { return find(AF_INET, "nt-extra").has_value(); }},
      {"link deleted by ip",
       [&] {
         Ip({"link", "del", "nt-extra"});
       },
       [&] { return !find(AF_INET, "nt-extra").has_value(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(find(AF_UNSPEC, "nt-eth"));  // a listing taken before the change
    c.change();
    EXPECT_TRUE(c.seen());
  }
  std::vector<Interface> a, b;
  ASSERT_EQ(ListInterfaces(AF_UNSPEC, &a), kOk);
  ASSERT_EQ(ListInterfaces(AF_UNSPEC, &b), kOk);
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].name, b[i].name);
    EXPECT_EQ(a[i].unicast.size(), b[i].unicast.size());
  }
  EXPECT_EQ(DeleteAddressByContext(ctx), kOk);
}

}  // namespace
}  // namespace platform::netif
