// Gateways, server-route pinning, network status and interface metrics.
#include <arpa/inet.h>

#include <cstring>

#include <future>

#include "TalvoVirtualAdapter/internal.h"
#include "TalvoVirtualAdapter/testing/testutil.h"
#include "common/base/clock.h"
#include "platform/netstate/netstate.h"

namespace talvo {
namespace {

using namespace talvo::test;

// Two physical adapters and the two virtual ones.
class Gateways : public ::testing::Test {
 protected:
  // ph1 and ph2 get documentation subnets and act as the physical side, while tv1 and tv2 carry
  // the virtual adapter descriptions. tv1 gets no address on purpose: later tests use it as an
  // adapter with no routes and no connection. tv2 has an address but no default route unless a
  // test adds one.
  void SetUp() override {
    ph1_ = MakeDummy("ph1");
    ph2_ = MakeDummy("ph2");
    tv1_ = MakeDummy("tv1", "TalvoVirtualAdapter-1");
    tv2_ = MakeDummy("tv2", "TalvoVirtualAdapter-2");
    Ip({"addr", "add", "192.0.2.1/24", "dev", "ph1"});
    Ip({"addr", "add", "198.51.100.1/24", "dev", "ph2"});
    Ip({"addr", "add", "10.200.0.2/24", "dev", "tv2"});
    // Comes last so that checks on the log text see only lines written by the test body.
    ClearLog();
  }
  void TearDown() override {
    // The kernel drops a link's addresses and routes together with the link, so tests may leave
    // their routes behind.
    for (const char* n : {"ph1", "ph2", "tv1", "tv2"}) DeleteLink(n);
  }
  // Interface indexes, new for each test because the links are made afresh.
  uint32_t ph1_ = 0, ph2_ = 0, tv1_ = 0, tv2_ = 0;
};

TEST_F(Gateways, ActiveGatewaySkipsVirtualAdaptersAndTakesTheLowestMetric) {
  ROUTE_EVENT r;
  // Filled with a non-zero pattern so that the zero checks below prove the call clears the row
  // even when it finds no gateway.
  std::memset(&r, 0x5a, sizeof r);
  Ip({"route", "add", "default", "via", "10.200.0.1", "dev", "tv2", "metric", "1"});
  EXPECT_EQ(GetActiveGateway(&r), 10u);  // only the virtual adapter routes
  EXPECT_EQ(r.Gateway[0], 0);
  EXPECT_EQ(r.NetworkDestination[0], 0);
  EXPECT_EQ(r.IfIndex, 0u);
  EXPECT_EQ(r.RouteMetric, 0u);
  // Finding no gateway is silent here, unlike GetActiveGatewayForIndex, which logs it.
  EXPECT_EQ(LogText(), "");

  // The worse route (35) is added before the better one (25), so the right answer can't come from
  // the order of adding.
  Ip({"route", "add", "default", "via", "198.51.100.254", "dev", "ph2", "metric", "35"});
  Ip({"route", "add", "default", "via", "192.0.2.254", "dev", "ph1", "metric", "25"});
  ASSERT_EQ(GetActiveGateway(&r), 0u);
  EXPECT_STREQ(r.Gateway, "192.0.2.254");
  EXPECT_EQ(r.IfIndex, ph1_);
  EXPECT_EQ(r.RouteMetric, 25u);
  EXPECT_EQ(r.PrefixLength, 0u);

  // Any row to 0.0.0.0 is a gateway row, whatever its prefix length.
  Ip({"route", "add", "0.0.0.0/1", "via", "198.51.100.254", "dev", "ph2", "metric", "30"});
  // With ph1's default gone, ph2 has two candidates, the /1 row at 30 and the default at 35; the
  // lower metric wins although the prefix is not 0.
  Ip({"route", "del", "default", "via", "192.0.2.254", "dev", "ph1"});
  ASSERT_EQ(GetActiveGateway(&r), 0u);
  EXPECT_STREQ(r.Gateway, "198.51.100.254");
  EXPECT_EQ(r.IfIndex, ph2_);
  EXPECT_EQ(r.RouteMetric, 30u);
  // Puts the table back to one default per physical adapter, 25 on ph1 and 35 on ph2, for the
  // lookup by index.
  Ip({"route", "del", "0.0.0.0/1", "via", "198.51.100.254", "dev", "ph2"});
  Ip({"route", "add", "default", "via", "192.0.2.254", "dev", "ph1", "metric", "25"});

  ROUTE_EVENT f{};
  // The lookup by index must return ph2's route at 35 even though ph1 has a better one at 25.
  ASSERT_EQ(GetActiveGatewayForIndex(&f, ph2_), 0u);
  EXPECT_STREQ(f.Gateway, "198.51.100.254");
  EXPECT_EQ(f.RouteMetric, 35u);
  EXPECT_EQ(f.IfIndex, ph2_);
}

TEST_F(Gateways, GatewayForIndexWithoutADefaultRoute) {
  ROUTE_EVENT r{};
  // 10 is the same "no gateway" code that GetActiveGateway returns; the connected subnet route
  // that came with the address must not count.
  EXPECT_EQ(GetActiveGatewayForIndex(&r, ph1_), 10u);  // only its connected subnet
  EXPECT_NE(LogText().find("GetActiveGatewayForIndex: No default gateways found given ifIndex " + std::to_string(ph1_) +
                           "\n"),
            std::string::npos);
  EXPECT_EQ(GetActiveGatewayForIndex(&r, tv1_), 10u);  // no routes at all
  // A default route with kernel metric 0 (what a host's own configuration
  // often makes) has route metric 0: its first metric is the interface metric.
  uint32_t ifm = 0;
  ASSERT_EQ(GetAdapterMetricUsingIndex(ph1_, &ifm), 0u);
  // A positive interface metric is needed here, since a sum of 0 would count as no gateway, as the
  // end of this test shows.
  ASSERT_GT(ifm, 0u);
  Ip({"route", "add", "default", "via", "192.0.2.254", "dev", "ph1"});
  ASSERT_EQ(GetActiveGatewayForIndex(&r, ph1_), 0u);
  EXPECT_EQ(r.RouteMetric, ifm);
  ASSERT_EQ(GetActiveGateway(&r), 0u);
  EXPECT_EQ(r.IfIndex, ph1_);
  EXPECT_EQ(r.RouteMetric, ifm);
  // First metric 0 (route metric 0 on an interface of metric 0) counts as none.
  ASSERT_EQ(SetInterfaceMetric(ph1_, 0), 0u);
  EXPECT_EQ(GetActiveGatewayForIndex(&r, ph1_), 10u);
  EXPECT_EQ(GetActiveGateway(&r), 10u);
}

// A default route with two next hops is two gateway rows, one per interface.
TEST_F(Gateways, DefaultRouteWithSeveralNextHops) {
  // Metric 40 belongs to the whole route, so both rows report it.
  Ip({"route", "add", "default", "metric", "40", "nexthop", "via", "192.0.2.254", "dev", "ph1", "nexthop", "via",
      "198.51.100.254", "dev", "ph2"});
  ROUTE_EVENT r{};
  ASSERT_EQ(GetActiveGatewayForIndex(&r, ph2_), 0u) << Ip({"route"});
  EXPECT_STREQ(r.Gateway, "198.51.100.254");
  EXPECT_EQ(r.IfIndex, ph2_);
  EXPECT_EQ(r.RouteMetric, 40u);
  // Both rows tie at 40, so this also fixes the winner of a tie: the row of ph1, the first next
  // hop.
  ASSERT_EQ(GetActiveGateway(&r), 0u);
  EXPECT_STREQ(r.Gateway, "192.0.2.254");
  EXPECT_EQ(r.IfIndex, ph1_);
  EXPECT_EQ(r.RouteMetric, 40u);
}

// The second argument selects the action: 1 adds the host route and 0 removes it. The kernel
// metric is the route metric 1 plus the interface metric, so with an interface metric of 25 it
// would be 26; the test reads the real value first.
TEST_F(Gateways, PinServerOnDefaultPhysicalAdapter) {
  uint32_t ifm = 0;
  ASSERT_EQ(GetAdapterMetricUsingIndex(ph1_, &ifm), 0u);
  ASSERT_EQ(SetServerRoutesOnDefaultPhysicalAdapter("203.0.113.5", 1, "192.0.2.254", ph1_), 0u);
  EXPECT_NE(Ip({"route", "show", "203.0.113.5"})
                .find("203.0.113.5 via 192.0.2.254 dev ph1 proto 157 metric " + std::to_string(1 + ifm)),
            std::string::npos)
      << Ip({"route"});
  ASSERT_EQ(SetServerRoutesOnDefaultPhysicalAdapter("203.0.113.5", 0, "192.0.2.254", ph1_), 0u);
  EXPECT_EQ(Ip({"route", "show", "203.0.113.5"}), "");
  // A missing gateway or server text is refused with 1.
  EXPECT_EQ(SetServerRoutesOnDefaultPhysicalAdapter("203.0.113.5", 1, nullptr, ph1_), 1u);
  EXPECT_EQ(SetServerRoutesOnDefaultPhysicalAdapter(nullptr, 1, "192.0.2.254", ph1_), 1u);
  // A gateway the kernel refuses: the pin did not happen, and the caller hears so.
  ClearLog();
  EXPECT_EQ(SetServerRoutesOnDefaultPhysicalAdapter("203.0.113.5", 1, "10.99.99.99", ph1_), 1u);
  EXPECT_NE(LogText().find("ManageRoute: Failed\n"), std::string::npos);
  EXPECT_EQ(Ip({"route", "show", "203.0.113.5"}), "");
}

TEST_F(Gateways, ServerRoutesThroughEveryDefaultRoute) {
  Ip({"route", "add", "default", "via", "192.0.2.254", "dev", "ph1", "metric", "25"});
  Ip({"route", "add", "default", "via", "198.51.100.254", "dev", "ph2", "metric", "35"});
  // Snapshot of the table, to show that action 2 returns 0 and changes nothing.
  std::string before = Ip({"route"});
  EXPECT_EQ(SetServerRoutes("203.0.113.7", 2), 0u);
  EXPECT_EQ(Ip({"route"}), before);
  // One call must pin the server through the gateway of each default route, so both next hops are
  // looked for.
  ASSERT_EQ(SetServerRoutes("203.0.113.7", 1), 0u);
  std::string pinned = Ip({"route", "show", "203.0.113.7"});
  EXPECT_NE(pinned.find("via 192.0.2.254 dev ph1"), std::string::npos) << pinned;
  EXPECT_NE(pinned.find("via 198.51.100.254 dev ph2"), std::string::npos) << pinned;
  ASSERT_EQ(SetServerRoutes("203.0.113.7", 0), 0u);
  EXPECT_EQ(Ip({"route", "show", "203.0.113.7"}), "");
  // The best-route variant follows the default with the lowest metric, here ph1 at 25 against ph2
  // at 35.
  ASSERT_EQ(SetServerToBestRoute("203.0.113.8", 1), 0u);
  EXPECT_NE(Ip({"route", "show", "203.0.113.8"}).find("via 192.0.2.254 dev ph1"), std::string::npos);
  ASSERT_EQ(SetServerToBestRoute("203.0.113.8", 0), 0u);
  EXPECT_EQ(Ip({"route", "show", "203.0.113.8"}), "");
}

// Runs UpdateServerRoute on a test clock; `step` runs before each 10-second
// advance with the number of sleeps so far.
uint32_t UpdateOnTestClock(uint32_t server, uint32_t index, const std::function<void(int)>& step, int* sleeps) {
  // The clock has to be in place before the worker starts, or the worker's first sleep could run
  // on the clock used before.
  auto clock = std::make_shared<base::ManualClock>();
  base::SetClock(clock);
  // Runs on its own thread because the call blocks in its sleeps, and this thread must be free to
  // advance the clock.
  auto result = std::async(std::launch::async, [&] { return UpdateServerRoute(server, index, 1); });
  *sleeps = 0;
  // A zero wait only polls the future, so the loop ends once UpdateServerRoute has returned,
  // however many sleeps it made.
  while (result.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
    // No sleeper within 100 ms means that the worker is still busy or has finished; going round
    // again checks the future before anything is counted or advanced.
    if (!clock->WaitForPending(1, std::chrono::milliseconds(100))) continue;
    step(*sleeps);
    (*sleeps)++;
    clock->Advance(10 * base::Second);
  }
  // Done only after the worker has finished, so it never loses the clock in the middle of a sleep.
  base::SetClock(nullptr);
  return result.get();
}

TEST_F(Gateways, UpdateServerRouteMetricAndWaitForIdentifiedNetwork) {
  // A fixed interface metric makes the sums below predictable.
  ASSERT_EQ(SetInterfaceMetric(ph1_, 25), 0u);
  Ip({"route", "add", "default", "via", "192.0.2.254", "dev", "ph1", "metric", "30"});
  // The server already has routes at 35 on ph1, through another gateway, and at 45 on ph2, so the
  // update starts from a table that is not empty.
  Ip({"route", "add", "203.0.113.9", "via", "192.0.2.253", "dev", "ph1", "metric", "35"});
  Ip({"route", "add", "203.0.113.9", "via", "198.51.100.254", "dev", "ph2", "metric", "45"});
  in_addr srv{};
  inet_pton(AF_INET, "203.0.113.9", &srv);
  // Identified only after the second re-read.
  platform::netstate::SetIdentifying(ph1_, true);
  int sleeps = 0;
  EXPECT_EQ(UpdateOnTestClock(
                srv.s_addr, ph1_,
                [&](int n) {
                  // The step sees n = 0, 1, 2. The flag is cleared before the third advance, so
                  // the check after the third sleep succeeds and the count ends at 3.
                  if (n == 2) platform::netstate::SetIdentifying(ph1_, false);
                },
                &sleeps),
            0u);
  EXPECT_EQ(sleeps, 3);
  EXPECT_NE(LogText().find("RouteMetric 20\n"), std::string::npos) << LogText();
  // The logged route metric 20 plus the interface metric 25 gives the kernel metric 45.
  EXPECT_NE(Ip({"route", "show", "203.0.113.9"}).find("via 192.0.2.254 dev ph1 proto 157 metric 45"), std::string::npos)
      << Ip({"route", "show", "203.0.113.9"});

  // A network that stays unidentified: six waits, then 1 and no change.
  Ip({"route", "del", "203.0.113.9", "via", "192.0.2.254"});
  // Taken after the new pin is removed, so that a pin made by the failing call would show as a
  // difference.
  std::string before = Ip({"route"});
  platform::netstate::SetIdentifying(ph1_, true);
  EXPECT_EQ(UpdateOnTestClock(
                srv.s_addr, ph1_, [](int) {}, &sleeps),
            1u);
  // Six sleeps of 10 seconds make one minute on the test clock, with hardly any real waiting.
  EXPECT_EQ(sleeps, 6);
  EXPECT_EQ(Ip({"route"}), before);
  // TearDown removes only links, so the flag has to be cleared here.
  platform::netstate::SetIdentifying(ph1_, false);
}

TEST_F(Gateways, NetworkStatusCodes) {
  Ip({"route", "add", "default", "via", "192.0.2.254", "dev", "ph1", "metric", "25"});
  struct Case {
    const char* name;
    uint32_t index;
    bool identifying;
    // `connected` is 0 for yes and 1 for no. Status 7 and 8 both count as connected, 9 and 0 do
    // not.
    uint32_t status, connected;
  } cases[] = {
      {"default route: identified", ph1_, false, 8, 0},
      {"being identified", ph1_, true, 7, 0},
      {"address, no default route: unidentified", ph2_, false, 9, 1},
      {"no connection at all", tv1_, false, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set for the case and cleared at the end of the loop body, so one case can't affect the next.
    platform::netstate::SetIdentifying(c.index, c.identifying);
    EXPECT_EQ(GetAdapterStatusFromIndex(c.index), c.status);
    EXPECT_EQ(GetAdapterStatus(nullptr, c.index), c.status);
    EXPECT_EQ(IsNetworkConnected(nullptr, c.index), c.connected);
    platform::netstate::SetIdentifying(c.index, false);
  }
  // With a description given, index 0 is not used for the lookup; tv2 has an address but no
  // default route, hence 9.
  EXPECT_EQ(GetAdapterStatus("TalvoVirtualAdapter-2", 0), 9u);  // by description
  // An unknown index gives 1, which differs from 0, the status of an existing adapter without a
  // connection.
  EXPECT_EQ(GetAdapterStatusFromIndex(9999), 1u);
  EXPECT_NE(LogText().find("GetAdapterName: Adapter Name not found - IfIndex 9999\n"), std::string::npos);
}

TEST_F(Gateways, RenameNetwork) {
  // Neither a description nor a usable index is given, so the lookup of the adapter fails.
  EXPECT_EQ(SetNetworkName(nullptr, "x"), 1u);
  EXPECT_NE(LogText().find("GetTalvoAdapterGUID: Failed\n"), std::string::npos);
  EXPECT_EQ(SetNetworkName("TalvoVirtualAdapter-1", "Nowhere"), 0u);  // no connection: nothing renamed
  ASSERT_EQ(SetNetworkName("TalvoVirtualAdapter-2", "Corvanta Tunnel"), 0u);
  std::vector<platform::netstate::Connection> cs;
  ASSERT_EQ(platform::netstate::ListConnections(&cs), 0u);
  bool seen = false;
  for (auto& c : cs) {
    // Matched by index because the name is the very thing that changed.
    if (c.index != tv2_) continue;
    seen = true;
    EXPECT_EQ(c.name, "Corvanta Tunnel");
    EXPECT_EQ(c.description, "Corvanta Tunnel");
  }
  // Without this the test would pass if tv2's connection were not listed at all.
  EXPECT_TRUE(seen);
}

TEST_F(Gateways, InterfaceMetricMovesTheInterfaceRoutes) {
  uint32_t m = 0;
  // Route metric 5 is stored on top of the interface metric; after the change to 40 the kernel
  // must show 5 + 40 = 45.
  ASSERT_EQ(AddRemoveRouteUsingIndexAndPrefixLen("10.60.0.0", nullptr, 16, "192.0.2.254", ph1_, 5, 1, 4), 0u);
  ASSERT_EQ(SetInterfaceMetric(ph1_, 40), 0u);
  ASSERT_EQ(GetAdapterMetricUsingIndex(ph1_, &m), 0u);
  EXPECT_EQ(m, 40u);
  ASSERT_EQ(GetAdapterMetric("ph", 0, &m), 0u);  // the first adapter whose description contains it
  EXPECT_EQ(m, 40u);
  EXPECT_NE(Ip({"route", "show", "10.60.0.0/16"}).find("metric 45"), std::string::npos) << Ip({"route"});
  // 5 tells that no adapter matched.
  EXPECT_EQ(GetAdapterMetric("nothing-like-it", 0, &m), 5u);
  ClearLog();
  // The caller gets a plain 1; the underlying error 1168 appears only in the log.
  EXPECT_EQ(SetInterfaceMetric(9999, 10), 1u);
  EXPECT_NE(LogText().find("SetInterfaceMetric: GetIpInterfaceEntry: Failed: 1168\n"), std::string::npos);
  // The delete passes route metric 5 again, not the kernel's 45, so callers needn't know the
  // interface metric.
  ASSERT_EQ(AddRemoveRouteUsingIndexAndPrefixLen("10.60.0.0", nullptr, 16, "192.0.2.254", ph1_, 5, 0, 4), 0u);
}

}  // namespace
}  // namespace talvo
