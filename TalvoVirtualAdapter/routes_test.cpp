// Route exports against the kernel's table: rows, metrics, forwarding, best gateway.
#include <sys/socket.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "TalvoVirtualAdapter/internal.h"
#include "TalvoVirtualAdapter/testing/testutil.h"
#include "common/base/eventually.h"

namespace talvo {
namespace {

using namespace talvo::test;

// The kernel's routing tables as procfs lists them (no program started, so a
// table of many cases stays quick on a loaded machine): IPv4's main table,
// and every IPv6 route without its reference and use counters, which move
// with traffic, and without the cached clones that traffic makes.
std::string RouteTables() {
  std::ifstream v4("/proc/net/route");
  std::stringstream out;
  out << v4.rdbuf() << "--\n";
  std::ifstream v6("/proc/net/ipv6_route");
  for (std::string line; std::getline(v6, line);) {
    std::istringstream in(line);
    std::vector<std::string> f;
    for (std::string x; in >> x;) f.push_back(x);
    if (f.size() != 10) {
      out << "odd line: " << line << "\n";
      continue;
    }
    if (std::stoul(f[8], nullptr, 16) & 0x01000000) continue;  // RTF_CACHE
    out << f[0] << " " << f[1] << " " << f[2] << " " << f[3] << " " << f[4] << " " << f[5] << " " << f[8] << " " << f[9]
        << "\n";
  }
  return out.str();
}

// Whether every IPv6 address of `dev` is past duplicate address detection
// and has its local route. The kernel does both on a work queue after the
// address is made, even for an address added without detection, so a table
// read before then changes by itself a moment later.
bool IPv6AddressesSettled(const std::string& dev) {
  std::ifstream in("/proc/net/if_inet6");
  std::vector<std::string> mine;
  // address, index, prefix length, scope, flags, name
  for (std::string addr, index, plen, scope, flags, name; in >> addr >> index >> plen >> scope >> flags >> name;) {
    if (name != dev) continue;
    if (std::stoul(flags, nullptr, 16) & 0x40) return false;  // IFA_F_TENTATIVE
    mine.push_back(addr);
  }
  if (mine.empty()) return false;  // the link-local address comes with the link
  const std::string tables = RouteTables();
  for (const auto& a : mine)
    if (tables.find("\n" + a + " 80 ") == std::string::npos) return false;  // its /128 local route
  return true;
}

std::string Forwarding(const char* family, const std::string& dev) {
  std::ifstream f(std::string("/proc/sys/net/") + family + "/conf/" + dev + "/forwarding");
  std::string v;
  f >> v;
  return v;
}

class Routes : public ::testing::Test {
 protected:
  void SetUp() override {
    idx_ = MakeDummy("rt0", "TalvoVirtualAdapter-1");
    Ip({"addr", "add", "192.0.2.1/24", "dev", "rt0"});
    Ip({"addr", "add", "2001:db8:ffff::1/64", "dev", "rt0", "nodad"});
    ASSERT_EQ(GetAdapterMetricUsingIndex(idx_, &ifmetric_), 0u);
    ClearLog();
  }
  void TearDown() override { DeleteLink("rt0"); }
  std::string Show(const char* family, const std::string& what) { return Ip({family, "route", "show", what}); }
  uint32_t idx_ = 0, ifmetric_ = 0;
};

TEST_F(Routes, AddAndDeleteRowsAsIpRouteShowsThem) {
  struct Case {
    const char* name;
    const char* dest;
    const char* mask;
    uint8_t prefix;
    const char* gateway;
    uint32_t metric;
    uint32_t family;
    const char* shown;  // what `ip route show <dest/prefix>` prints before the metric
    uint32_t priority_less_ifmetric;
    const char* shown_at = nullptr;  // where it shows, when not at dest/prefix
  } cases[] = {
      {"on-link /24", "10.1.2.0", "255.255.255.0", 24, "0.0.0.0", 5, 4, "10.1.2.0/24 dev rt0 proto 157 scope link", 5},
      {"via gateway", "10.1.3.0", "255.255.255.0", 24, "192.0.2.254", 7, 4,
       "10.1.3.0/24 via 192.0.2.254 dev rt0 proto 157", 7},
      // The default route is made as its two halves (0.0.0.0/1 shown here).
      {"default route", "0.0.0.0", "0.0.0.0", 0, "192.0.2.254", 9, 4, "0.0.0.0/1 via 192.0.2.254 dev rt0 proto 157", 9,
       "0.0.0.0/1"},
      {"IPv4 metric 0 keeps the default", "10.1.4.4", "255.255.255.255", 32, "0.0.0.0", 0, 4,
       "10.1.4.4 dev rt0 proto 157 scope link", 256},
      {"IPv6 on-link", "2001:db8:1::", "", 48, "::", 3, 6, "2001:db8:1::/48 dev rt0 proto 157", 3},
      {"IPv6 metric 0 is 0", "2001:db8:2::", "", 48, "2001:db8:ffff::fe", 0, 6,
       "2001:db8:2::/48 via 2001:db8:ffff::fe dev rt0 proto 157", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const char* fam = c.family == 4 ? "-4" : "-6";
    std::string what = c.shown_at ? c.shown_at : std::string(c.dest) + "/" + std::to_string(c.prefix);
    std::string expect = std::string(c.shown) + " metric " + std::to_string(c.priority_less_ifmetric + ifmetric_);
    ASSERT_EQ(AddRemoveRouteUsingIndexAndPrefixLen(c.dest, "ignored", c.prefix, c.gateway, idx_, c.metric, 1, c.family),
              0u)
        << LogText();
    EXPECT_NE(Show(fam, what).find(expect), std::string::npos) << Show(fam, what) << " want " << expect;
    // Adding it again is no failure.
    EXPECT_EQ(AddRemoveRouteUsingIndexAndPrefixLen(c.dest, nullptr, c.prefix, c.gateway, idx_, c.metric, 1, c.family),
              0u);
    ASSERT_EQ(AddRemoveRouteUsingIndexAndPrefixLen(c.dest, nullptr, c.prefix, c.gateway, idx_, c.metric, 0, c.family),
              0u);
    EXPECT_EQ(Show(fam, what), "");
    // Deleting what is not there fails with the row operation's line.
    ClearLog();
    EXPECT_EQ(AddRemoveRouteUsingIndexAndPrefixLen(c.dest, nullptr, c.prefix, c.gateway, idx_, c.metric, 0, c.family),
              1u);
    EXPECT_NE(LogText().find("CreateIpForwardEntry2: Failed: 0x00000490\n"), std::string::npos) << LogText();
  }
}

// A delete removes only a route the library made: the user's route with the
// same destination, gateway and interface stays, also when it is the only one.
TEST_F(Routes, DeleteLeavesOtherProgramsRoutes) {
  struct Case {
    const char* fam;
    const char* dest;
    uint8_t prefix;
    const char* gateway;
    uint32_t family;
    const char* own_at = nullptr;  // where the library's own route shows, when not beside the user's
  } cases[] = {
      {"-4", "10.0.0.0", 8, "192.0.2.254", 4},
      {"-4", "0.0.0.0", 0, "192.0.2.254", 4, "0.0.0.0/1"},  // the library's default route is two halves
      {"-6", "2001:db8:9::", 48, "2001:db8:ffff::fe", 6},
  };
  for (const auto& c : cases) {
    std::string what = std::string(c.dest) + "/" + std::to_string(c.prefix);
    SCOPED_TRACE(what);
    Ip({c.fam, "route", "add", what, "via", c.gateway, "dev", "rt0"});
    std::string user = Show(c.fam, what);
    ASSERT_NE(user, "");
    ClearLog();
    EXPECT_EQ(AddRemoveRouteUsingIndexAndPrefixLen(c.dest, nullptr, c.prefix, c.gateway, idx_, 0, 0, c.family), 1u);
    EXPECT_NE(LogText().find("CreateIpForwardEntry2: Failed: 0x00000490\n"), std::string::npos) << LogText();
    EXPECT_EQ(Show(c.fam, what), user);
    // Beside it, the library's own route with a metric goes; the user's stays.
    ASSERT_EQ(AddRemoveRouteUsingIndexAndPrefixLen(c.dest, nullptr, c.prefix, c.gateway, idx_, 3, 1, c.family), 0u);
    const std::string own = c.own_at ? c.own_at : what;
    EXPECT_NE(Show(c.fam, own).find("proto 157"), std::string::npos) << Show(c.fam, own);
    ASSERT_EQ(AddRemoveRouteUsingIndexAndPrefixLen(c.dest, nullptr, c.prefix, c.gateway, idx_, 3, 0, c.family), 0u);
    EXPECT_EQ(Show(c.fam, what), user);
    if (c.own_at) {
      EXPECT_EQ(Show(c.fam, own), "");
    }
    Ip({c.fam, "route", "del", what, "via", c.gateway, "dev", "rt0"});
  }
}

TEST_F(Routes, MaskTextsAndAdapterNames) {
  struct Case {
    const char* mask;
    const char* dest;
    const char* shown;
  } cases[] = {
      {"255.0.0.0", "10.0.0.0", "10.0.0.0/8 "},
      {"255.255.0.0", "10.7.0.0", "10.7.0.0/16 "},
      {"255.255.255.0", "10.1.2.0", "10.1.2.0/24 "},
      {"255.255.255.255", "10.1.2.9", "10.1.2.9 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mask);
    ASSERT_EQ(AddRemoveRoute(c.dest, c.mask, "0.0.0.0", "TalvoVirtualAdapter-1", 1, 1, 4), 0u);
    EXPECT_NE(Ip({"-4", "route"}).find(c.shown), std::string::npos) << Ip({"-4", "route"});
    ASSERT_EQ(AddRemoveRouteUsingIndex(c.dest, c.mask, "0.0.0.0", idx_, 1, 0, 4), 0u);
  }
  // Family 6 (or anything but 4) works on IPv6 through the description.
  ASSERT_EQ(AddRemoveRoute("2001:db8:5::", "0.0.0.0", "::", "TalvoVirtualAdapter-1", 1, 1, 0), 0u);
  EXPECT_NE(Ip({"-6", "route"}).find("default dev rt0"), std::string::npos);
  ASSERT_EQ(AddRemoveRoute("2001:db8:5::", "0.0.0.0", "::", "TalvoVirtualAdapter-1", 1, 0, 6), 0u);
  ClearLog();
  EXPECT_EQ(AddRemoveRoute("10.1.2.0", "255.255.255.0", "0.0.0.0", "TalvoVirtualAdapter", 1, 1, 4), 4u);
  EXPECT_NE(LogText().find("ManageRoute: Invalid Arguments: AdapterName: TalvoVirtualAdapter\n"), std::string::npos);
  EXPECT_EQ(AddRemoveRoute("10.1.2.0", "255.255.255.0", "0.0.0.0", nullptr, 1, 1, 4), 4u);
}

// Garbage arguments are refused with 4 and change nothing: no row (the
// kernel's table as `ip route` shows it) and no forwarding switched on (the
// sysctl). Before, each gave 0 with a route to 0.0.0.0/32 or ::/32.
TEST_F(Routes, GarbageArgumentsAreRefusedAndChangeNothing) {
  const std::string big(1 << 20, '1');
  const char* huge = big.c_str();
  auto state = [] {
    return RouteTables() + Forwarding("ipv4", "rt0") + Forwarding("ipv6", "rt0") + Forwarding("ipv4", "all") +
           Forwarding("ipv6", "all");
  };
  // The table is compared before and after each call: it must not move by
  // itself meanwhile.
  ASSERT_TRUE(base::Eventually([] { return IPv6AddressesSettled("rt0"); })) << RouteTables();
  std::string before = state();
  struct Case {
    const char* name;
    std::function<uint32_t()> call;
  } cases[] = {
      {"index: null destination",
       [&] { return AddRemoveRouteUsingIndex(nullptr, "255.255.255.0", "0.0.0.0", idx_, 1, 1, 4); }},
      {"index: 1 MiB destination",
       [&] { return AddRemoveRouteUsingIndex(huge, "255.255.255.0", "0.0.0.0", idx_, 1, 1, 4); }},
      {"index: destination not an address",
       [&] { return AddRemoveRouteUsingIndex("not-an-ip", "255.255.255.0", "0.0.0.0", idx_, 1, 1, 4); }},
      {"index: null mask", [&] { return AddRemoveRouteUsingIndex("10.1.2.0", nullptr, "0.0.0.0", idx_, 1, 1, 4); }},
      {"index: 1 MiB mask", [&] { return AddRemoveRouteUsingIndex("10.1.2.0", huge, "0.0.0.0", idx_, 1, 1, 4); }},
      {"index: mask not an address",
       [&] { return AddRemoveRouteUsingIndex("10.1.2.0", "not-an-ip", "0.0.0.0", idx_, 1, 1, 4); }},
      {"index: mask not contiguous",
       [&] { return AddRemoveRouteUsingIndex("10.1.2.0", "255.0.255.0", "0.0.0.0", idx_, 1, 1, 4); }},
      {"index: null gateway",
       [&] { return AddRemoveRouteUsingIndex("10.1.2.0", "255.255.255.0", nullptr, idx_, 1, 1, 4); }},
      {"index: 1 MiB gateway",
       [&] { return AddRemoveRouteUsingIndex("10.1.2.0", "255.255.255.0", huge, idx_, 1, 1, 4); }},
      {"index: gateway not an address",
       [&] { return AddRemoveRouteUsingIndex("10.1.2.0", "255.255.255.0", "not-an-ip", idx_, 1, 1, 4); }},
      {"index: IPv6 text for IPv4",
       [&] { return AddRemoveRouteUsingIndex("2001:db8::", "255.255.255.0", "0.0.0.0", idx_, 1, 1, 4); }},
      {"index: IPv6 garbage", [&] { return AddRemoveRouteUsingIndex("not-an-ip", "0.0.0.0", "::", idx_, 1, 1, 6); }},
      {"prefix: CIDR text with a prefix out of range",
       [&] { return AddRemoveRouteUsingIndexAndPrefixLen("10.5.0.0/33", nullptr, 16, "0.0.0.0", idx_, 1, 1, 4); }},
      {"prefix: CIDR text with a bad prefix",
       [&] { return AddRemoveRouteUsingIndexAndPrefixLen("::/x", nullptr, 0, "::", idx_, 1, 1, 6); }},
      {"index: family 0",
       [&] { return AddRemoveRouteUsingIndex("10.5.0.0", "255.255.0.0", "0.0.0.0", idx_, 1, 1, 0); }},
      {"prefix: family 5",
       [&] { return AddRemoveRouteUsingIndexAndPrefixLen("10.5.0.0", nullptr, 16, "0.0.0.0", idx_, 1, 1, 5); }},
      {"prefix: null destination",
       [&] { return AddRemoveRouteUsingIndexAndPrefixLen(nullptr, nullptr, 16, "0.0.0.0", idx_, 1, 1, 4); }},
      {"prefix: 1 MiB gateway",
       [&] { return AddRemoveRouteUsingIndexAndPrefixLen("10.5.0.0", nullptr, 16, huge, idx_, 1, 1, 4); }},
      {"prefix: IPv6 garbage",
       [&] { return AddRemoveRouteUsingIndexAndPrefixLen("2001:db8::zz", nullptr, 48, "::", idx_, 1, 1, 6); }},
      {"prefix: /33 for IPv4",
       [&] { return AddRemoveRouteUsingIndexAndPrefixLen("10.5.0.0", nullptr, 33, "0.0.0.0", idx_, 1, 1, 4); }},
      {"prefix: /129 for IPv6",
       [&] { return AddRemoveRouteUsingIndexAndPrefixLen("2001:db8::", nullptr, 129, "::", idx_, 1, 1, 6); }},
      {"description: garbage destination",
       [&] { return AddRemoveRoute("not-an-ip", "255.255.255.0", "0.0.0.0", "TalvoVirtualAdapter-1", 1, 1, 4); }},
      {"description: null gateway",
       [&] { return AddRemoveRoute("10.1.2.0", "255.255.255.0", nullptr, "TalvoVirtualAdapter-1", 1, 1, 4); }},
      {"server routes: null server", [&] { return SetServerRoutes(nullptr, 1); }},
      {"best route: 999.1.1.1", [&] { return SetServerToBestRoute("999.1.1.1", 1); }},
      {"physical adapter: 1 MiB server",
       [&] { return SetServerRoutesOnDefaultPhysicalAdapter(huge, 1, "192.0.2.254", idx_); }},
      {"physical adapter: 1 MiB gateway",
       [&] { return SetServerRoutesOnDefaultPhysicalAdapter("203.0.113.5", 1, huge, idx_); }},
  };
  Ip({"route", "add", "default", "via", "192.0.2.254", "dev", "rt0"});  // so the best-route export has a gateway
  before = state();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClearLog();
    EXPECT_EQ(c.call(), 4u);
    EXPECT_NE(LogText().find("Invalid Arguments"), std::string::npos) << LogText();
    EXPECT_EQ(LogText().find(big.substr(0, 100)), std::string::npos);  // the text is not logged whole
    EXPECT_EQ(state(), before);
  }
  EXPECT_EQ(ForwardingCount(AF_INET), 0u);
  EXPECT_EQ(ForwardingCount(AF_INET6), 0u);
  // The service names the IPv6 default route in CIDR text: still accepted.
  ASSERT_EQ(AddRemoveRouteUsingIndexAndPrefixLen("::/0", "0.0.0.0", 0, "::/0", idx_, 1, 1, 6), 0u) << LogText();
  EXPECT_NE(Ip({"-6", "route"}).find("default dev rt0"), std::string::npos) << Ip({"-6", "route"});
  ASSERT_EQ(AddRemoveRouteUsingIndexAndPrefixLen("::/0", "0.0.0.0", 0, "::/0", idx_, 1, 0, 6), 0u) << LogText();
}

// Forwarding is asked for on the route's interface only, counted per family
// over the distinct routes added, and put back when the last one goes.
TEST_F(Routes, ForwardingCountedPerFamilyAndWithdrawnAtZero) {
  ASSERT_EQ(Forwarding("ipv4", "rt0"), "0");
  ASSERT_EQ(Forwarding("ipv4", "all"), "0");
  for (const char* d : {"10.8.1.0", "10.8.2.0"})
    ASSERT_EQ(AddRemoveRouteUsingIndexAndPrefixLen(d, nullptr, 24, "0.0.0.0", idx_, 1, 1, 4), 0u);
  ASSERT_EQ(AddRemoveRouteUsingIndexAndPrefixLen("10.8.1.0", nullptr, 24, "0.0.0.0", idx_, 1, 1, 4), 0u);  // again
  ASSERT_EQ(AddRemoveRouteUsingIndexAndPrefixLen("2001:db8:8::", nullptr, 48, "::", idx_, 1, 1, 6), 0u);
  EXPECT_EQ(ForwardingCount(AF_INET), 2u);
  EXPECT_EQ(ForwardingCount(AF_INET6), 1u);
  EXPECT_EQ(Forwarding("ipv4", "rt0"), "1");
  EXPECT_EQ(Forwarding("ipv6", "rt0"), "1");
  EXPECT_EQ(Forwarding("ipv4", "all"), "0");  // never the whole machine
  EXPECT_EQ(Forwarding("ipv6", "all"), "0");

  ASSERT_EQ(AddRemoveRouteUsingIndexAndPrefixLen("10.8.1.0", nullptr, 24, "0.0.0.0", idx_, 1, 0, 4), 0u);
  EXPECT_EQ(Forwarding("ipv4", "rt0"), "1");  // one IPv4 route still counted
  ASSERT_EQ(AddRemoveRouteUsingIndexAndPrefixLen("2001:db8:8::", nullptr, 48, "::", idx_, 1, 0, 6), 0u);
  EXPECT_EQ(Forwarding("ipv6", "rt0"), "0");  // IPv6 back, IPv4 untouched
  EXPECT_EQ(Forwarding("ipv4", "rt0"), "1");
  ASSERT_EQ(AddRemoveRouteUsingIndexAndPrefixLen("10.8.2.0", nullptr, 24, "0.0.0.0", idx_, 1, 0, 4), 0u);
  EXPECT_EQ(Forwarding("ipv4", "rt0"), "0");
  EXPECT_EQ(ForwardingCount(AF_INET), 0u);

  // A route the library did not add: its delete leaves it and forwarding alone.
  Ip({"route", "add", "10.8.3.0/24", "dev", "rt0"});
  EXPECT_EQ(AddRemoveRouteUsingIndexAndPrefixLen("10.8.3.0", nullptr, 24, "0.0.0.0", idx_, 0, 0, 4), 1u);
  EXPECT_NE(Show("-4", "10.8.3.0/24"), "");
  EXPECT_EQ(Forwarding("ipv4", "rt0"), "0");
}

TEST_F(Routes, BestGatewayAndInterfaceMetric) {
  char gw[64] = {};
  uint32_t index = 0, metric = 0;
  EXPECT_EQ(PopGatewayIP(gw, sizeof gw, &index, &metric), 1u);
  EXPECT_NE(LogText().find("Couldnt find best route: 1231\n"), std::string::npos) << LogText();
  uint32_t other = MakeDummy("rt1");
  Ip({"addr", "add", "198.51.100.1/24", "dev", "rt1"});
  Ip({"route", "add", "default", "via", "192.0.2.254", "dev", "rt0", "metric", "50"});
  Ip({"route", "add", "default", "via", "198.51.100.254", "dev", "rt1", "metric", "40"});
  ASSERT_EQ(PopGatewayIP(gw, sizeof gw, &index, &metric), 0u);
  EXPECT_STREQ(gw, "198.51.100.254");
  EXPECT_EQ(index, other);
  uint32_t m = 0;
  ASSERT_EQ(GetAdapterMetricUsingIndex(other, &m), 0u);
  EXPECT_EQ(metric, m);
  EXPECT_EQ(GetAdapterMetricUsingIndex(9999, &m), 1u);
  EXPECT_NE(LogText().find("GetAdapterMetricUsingIndex: Failed: 1168\n"), std::string::npos);
  DeleteLink("rt1");
}

}  // namespace
}  // namespace talvo
