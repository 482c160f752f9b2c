// Interface and route watchers against the kernel's notifications.
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "TalvoVirtualAdapter/internal.h"
#include "TalvoVirtualAdapter/testing/testutil.h"
#include "common/base/eventually.h"

namespace talvo {
namespace {

using namespace talvo::test;

struct Seen {
  char kind;  // 'a' added, 'u' updated, 'd' deleted
  ADAPTER_EVENT ev;
};

// What the callbacks saw; the callbacks are plain functions, as the service's are.
std::mutex g_mu;
std::condition_variable g_cv;
std::vector<Seen> g_seen;

uint32_t Record(char kind, PADAPTER_EVENT ev) {
  std::lock_guard l(g_mu);
  g_seen.push_back({kind, *ev});
  g_cv.notify_all();
  return 0;
}
uint32_t OnAdd(PADAPTER_EVENT ev) { return Record('a', ev); }
uint32_t OnUpdate(PADAPTER_EVENT ev) { return Record('u', ev); }
uint32_t OnDelete(PADAPTER_EVENT ev) { return Record('d', ev); }

// Waits (up to 10 s) for an event that matches.
std::optional<Seen> WaitFor(const std::function<bool(const Seen&)>& match) {
  std::unique_lock l(g_mu);
  std::optional<Seen> found;
  g_cv.wait_for(l, std::chrono::seconds(10), [&] {
    for (auto& s : g_seen)
      if (match(s)) {
        found = s;
        return true;
      }
    return false;
  });
  return found;
}

class AdapterWatcher : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      std::lock_guard l(g_mu);
      g_seen.clear();
    }
    w1_ = MakeDummy("w1", "Watched One");
    Ip({"addr", "add", "10.0.0.1/24", "dev", "w1"});
  }
  void TearDown() override {
    if (handle_) DeRegisterAdapterCallbacks(&handle_);
    DeleteLink("w1");
  }
  void Register() {
    ADAPTER_CALLBACKS cbs{OnAdd, OnUpdate, OnDelete};
    ASSERT_EQ(RegisterAdapterCallbacks(&cbs, &handle_), 0u);
    ASSERT_NE(handle_, nullptr);
  }
  void ClearSeen() {
    std::lock_guard l(g_mu);
    g_seen.clear();
  }
  P_ADAPTER_CALLBACK_HANDLE handle_ = nullptr;
  uint32_t w1_ = 0;
};

TEST_F(AdapterWatcher, NullArguments) {
  ADAPTER_CALLBACKS cbs{OnAdd, OnUpdate, OnDelete};
  ClearLog();
  EXPECT_EQ(RegisterAdapterCallbacks(nullptr, &handle_), 4u);
  EXPECT_EQ(RegisterAdapterCallbacks(&cbs, nullptr), 4u);
  EXPECT_EQ(handle_, nullptr);
  EXPECT_NE(LogText().find("RegisterAdapterCallbacks : Invalid Arguments : "), std::string::npos);
  EXPECT_EQ(DeRegisterAdapterCallbacks(&handle_), 0u);  // nothing registered
}

TEST_F(AdapterWatcher, OneAddedCallPerInterfaceAfterRegistration) {
  Register();
  auto lo = WaitFor([](const Seen& s) { return s.kind == 'a' && s.ev.InterfaceIndex == 1; });
  auto w1 = WaitFor([&](const Seen& s) { return s.kind == 'a' && s.ev.InterfaceIndex == w1_; });
  ASSERT_TRUE(lo && w1);
  EXPECT_STREQ(w1->ev.Description, "Watched One");
  EXPECT_EQ(w1->ev.Old, 1u);  // its present state: up
  EXPECT_EQ(w1->ev.New, 0u);
  EXPECT_EQ(w1->ev.OperStatusChanged, 0);
  EXPECT_STREQ(w1->ev.AddedIPs, "10.0.0.1");
  EXPECT_STREQ(w1->ev.RemovedIPs, "");
  EXPECT_STREQ(lo->ev.AddedIPs, "127.0.0.1");
  // A change after the registration: its update comes after every added call
  // (the order the next test holds), so any second added call is seen by then.
  Ip({"addr", "add", "10.0.0.9/24", "dev", "w1"});
  ASSERT_TRUE(WaitFor([&](const Seen& s) {
    return s.kind == 'u' && s.ev.InterfaceIndex == w1_ &&
           std::string(s.ev.AddedIPs).find("10.0.0.9") != std::string::npos;
  })) << "no update for the address added after the registration";
  std::lock_guard l(g_mu);
  int adds_of_w1 = 0;
  for (auto& s : g_seen) adds_of_w1 += s.kind == 'a' && s.ev.InterfaceIndex == w1_;
  EXPECT_EQ(adds_of_w1, 1);
}

// Changes that arrive while the registration is made follow the initial
// notification: every adapter's added call comes before any update call.
TEST_F(AdapterWatcher, InitialNotificationComesBeforeTheChanges) {
  std::atomic<bool> stop{false};
  std::thread churn([&] {
    for (int i = 0; !stop.load(); i++) IpQuiet({"link", "set", "w1", i % 2 ? "up" : "down"});
  });
  Register();
  auto update = WaitFor([](const Seen& s) { return s.kind == 'u'; });
  stop = true;
  churn.join();
  IpQuiet({"link", "set", "w1", "up"});
  ASSERT_TRUE(update) << "no update while the link went up and down";
  std::lock_guard l(g_mu);
  std::size_t first_update = 0;
  while (g_seen[first_update].kind != 'u') first_update++;
  std::set<uint32_t> added;
  for (std::size_t i = 0; i < first_update; i++) {
    EXPECT_EQ(g_seen[i].kind, 'a');
    added.insert(g_seen[i].ev.InterfaceIndex);
  }
  EXPECT_TRUE(added.count(1) && added.count(w1_)) << "added before the first update: " << added.size();
}

TEST_F(AdapterWatcher, StateAndAddressChangesAndRemoval) {
  Register();
  ASSERT_TRUE(WaitFor([&](const Seen& s) { return s.kind == 'a' && s.ev.InterfaceIndex == w1_; }));
  ClearSeen();

  Ip({"link", "set", "w1", "down"});
  auto down = WaitFor([&](const Seen& s) { return s.kind == 'u' && s.ev.OperStatusChanged == 1; });
  ASSERT_TRUE(down);
  EXPECT_EQ(down->ev.InterfaceIndex, w1_);
  EXPECT_EQ(down->ev.Old, 1u);
  EXPECT_EQ(down->ev.New, 2u);
  Ip({"link", "set", "w1", "up"});
  ASSERT_TRUE(WaitFor([&](const Seen& s) { return s.kind == 'u' && s.ev.New == 1u; }));
  ClearSeen();

  // An IPv6-only change makes no call: the next call is the IPv4 change after it.
  Ip({"addr", "add", "2001:db8:77::1/64", "dev", "w1", "nodad"});
  Ip({"addr", "add", "10.0.0.2/24", "dev", "w1"});
  Ip({"addr", "add", "10.0.0.3/24", "dev", "w1"});
  ASSERT_TRUE(WaitFor([&](const Seen& s) { return std::string(s.ev.AddedIPs).find("10.0.0.3") != std::string::npos; }));
  {
    std::lock_guard l(g_mu);
    std::string added;
    for (auto& s : g_seen) {
      EXPECT_EQ(s.kind, 'u');
      EXPECT_EQ(s.ev.OperStatusChanged, 0);
      EXPECT_EQ(s.ev.Old, 0u);
      EXPECT_EQ(s.ev.New, 0u);
      EXPECT_NE(s.ev.AddedIPs[0], 0) << "a call without an IPv4 change";
      added += std::string(added.empty() ? "" : ",") + s.ev.AddedIPs;
    }
    EXPECT_EQ(added, "10.0.0.2,10.0.0.3");  // one call with both, or one each
  }
  ClearSeen();
  Ip({"addr", "del", "10.0.0.2/24", "dev", "w1"});
  auto del = WaitFor([](const Seen& s) { return s.ev.RemovedIPs[0] != 0; });
  ASSERT_TRUE(del);
  EXPECT_STREQ(del->ev.RemovedIPs, "10.0.0.2");
  ClearSeen();

  DeleteLink("w1");
  auto gone = WaitFor([](const Seen& s) { return s.kind == 'd'; });
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->ev.InterfaceIndex, w1_);
  EXPECT_STREQ(gone->ev.Description, "Watched One");
  EXPECT_STREQ(gone->ev.AddedIPs, "");
  // The kernel removes the addresses just before the link. A notification of
  // that removal that is handled while the link is still listed is an update
  // with the removed addresses; once the link is gone, the deleted call names
  // what is left. Either way each address is reported removed once, in order,
  // and the deleted call is the last one.
  std::lock_guard l(g_mu);
  std::string removed;
  for (auto& s : g_seen) {
    EXPECT_EQ(s.ev.InterfaceIndex, w1_);
    EXPECT_STREQ(s.ev.AddedIPs, "");
    if (s.ev.RemovedIPs[0]) removed += std::string(removed.empty() ? "" : ",") + s.ev.RemovedIPs;
  }
  EXPECT_EQ(removed, "10.0.0.1,10.0.0.3");
  EXPECT_EQ(g_seen.back().kind, 'd');
}

// Deregistering while notifications arrive: no callback runs afterwards. A
// callback that ran late would touch freed memory (ASan) or see the flag.
std::atomic<int*> g_live{nullptr};
std::atomic<bool> g_closed{false};
std::atomic<int> g_touches{0};
uint32_t Touch(PADAPTER_EVENT) {
  EXPECT_FALSE(g_closed.load()) << "callback after deregistration";
  int* p = g_live.load();
  if (p) (*p)++;
  ++g_touches;
  // A slow callback: the deregistration often comes while one runs.
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return 0;
}

TEST_F(AdapterWatcher, DeregisterWhileNotificationsArrive) {
  std::atomic<bool> stop{false};
  std::thread churn([&] {
    for (int i = 0; !stop.load(); i++) IpQuiet({"link", "set", "w1", i % 2 ? "up" : "down"});
  });
  for (int round = 0; round < 15; round++) {
    g_closed = false;
    int* counter = new int(0);
    g_live = counter;
    ADAPTER_CALLBACKS cbs{Touch, Touch, Touch};
    P_ADAPTER_CALLBACK_HANDLE h = nullptr;
    g_touches = 0;
    ASSERT_EQ(RegisterAdapterCallbacks(&cbs, &h), 0u);
    // Deregistered at once, or after 1 to 3 callbacks of the initial
    // notification and the churn.
    const int after = round % 4;
    ASSERT_TRUE(base::Eventually([&] { return g_touches.load() >= after; })) << "no callbacks while the link churns";
    ASSERT_EQ(DeRegisterAdapterCallbacks(&h), 0u);
    EXPECT_EQ(h, nullptr);
    g_closed = true;
    delete counter;  // g_live still points at it: a late callback would use freed memory
  }
  stop = true;
  churn.join();
  g_live = nullptr;
  IpQuiet({"link", "set", "w1", "up"});
}

// ---- routes ----

std::mutex g_rmu;
std::condition_variable g_rcv;
std::vector<std::pair<uint32_t, ROUTE_EVENT>> g_routes;

uint32_t OnRoute(uint32_t type, PROUTE_EVENT ev) {
  std::lock_guard l(g_rmu);
  g_routes.emplace_back(type, *ev);
  g_rcv.notify_all();
  return 0;
}

bool WaitRoute(uint32_t type, const char* dest, ROUTE_EVENT* out) {
  std::unique_lock l(g_rmu);
  return g_rcv.wait_for(l, std::chrono::seconds(10), [&] {
    for (auto& [t, ev] : g_routes)
      if (t == type && std::string(ev.NetworkDestination) == dest) {
        *out = ev;
        return true;
      }
    return false;
  });
}

TEST(RouteWatcher, CallbacksAndConsoleLines) {
  uint32_t idx = MakeDummy("rw0");
  Ip({"addr", "add", "192.0.2.1/24", "dev", "rw0"});
  uint32_t ifm = 0;
  ASSERT_EQ(GetAdapterMetricUsingIndex(idx, &ifm), 0u);
  testing::internal::CaptureStdout();
  ROUTE_CALLBACK_HANDLE h{};
  ASSERT_EQ(RegisterRouteCallbacks(OnRoute, &h), 0u);
  ASSERT_NE(h.RouteChangeHandle, nullptr);
  Ip({"route", "add", "10.77.0.0/16", "via", "192.0.2.254", "dev", "rw0", "metric", std::to_string(ifm + 12)});
  ROUTE_EVENT ev{};
  bool added = WaitRoute(1, "10.77.0.0", &ev);
  Ip({"route", "del", "10.77.0.0/16", "via", "192.0.2.254", "dev", "rw0"});
  ROUTE_EVENT removed{};
  bool deleted = WaitRoute(2, "10.77.0.0", &removed);
  Ip({"-6", "route", "add", "2001:db8:99::/48", "dev", "rw0"});  // IPv6: not reported
  Ip({"route", "add", "10.78.0.0/16", "dev", "rw0"});
  ROUTE_EVENT sentinel{};
  WaitRoute(1, "10.78.0.0", &sentinel);
  EXPECT_EQ(DeRegisterRouteCallback(&h), 0u);
  EXPECT_EQ(h.RouteChangeHandle, nullptr);
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(added);
  EXPECT_EQ(ev.PrefixLength, 16u);
  EXPECT_STREQ(ev.Gateway, "192.0.2.254");
  EXPECT_EQ(ev.IfIndex, idx);
  EXPECT_EQ(ev.RouteMetric, 12u);
  ASSERT_TRUE(deleted);
  EXPECT_EQ(removed.IfIndex, idx);
  EXPECT_STREQ(removed.Gateway, "192.0.2.254");
  EXPECT_EQ(removed.PrefixLength, 16u);
  EXPECT_EQ(removed.RouteMetric, 12u);
  EXPECT_NE(out.find("RouteChanged : Initial\t\n"), std::string::npos) << out;
  std::string line = "RouteChanged : Added\tInterface: " + std::to_string(idx) +
                     "\tGateway: 192.0.2.254\tDest: 10.77.0.0 : 16\tMetric: 12\t\n";
  EXPECT_NE(out.find(line), std::string::npos) << out;
  EXPECT_NE(out.find("RouteChanged : Removed\tInterface: "), std::string::npos);
  EXPECT_EQ(out.find("2001:db8:99::"), std::string::npos);
  {
    std::lock_guard l(g_rmu);
    for (auto& [t, e] : g_routes) EXPECT_NE(t, 3u) << "the initial notification calls no callback";
  }
  EXPECT_EQ(DeRegisterRouteCallback(&h), 0u);
  DeleteLink("rw0");
}

// A route with two next hops arrives as one call per next hop.
TEST(RouteWatcher, RouteWithSeveralNextHops) {
  uint32_t a = MakeDummy("rwa");
  uint32_t b = MakeDummy("rwb");
  Ip({"addr", "add", "192.0.2.1/24", "dev", "rwa"});
  Ip({"addr", "add", "198.51.100.1/24", "dev", "rwb"});
  {
    std::lock_guard l(g_rmu);
    g_routes.clear();
  }
  testing::internal::CaptureStdout();
  ROUTE_CALLBACK_HANDLE h{};
  ASSERT_EQ(RegisterRouteCallbacks(OnRoute, &h), 0u);
  Ip({"route", "add", "10.80.0.0/16", "nexthop", "via", "192.0.2.254", "dev", "rwa", "nexthop", "via", "198.51.100.254",
      "dev", "rwb"});
  std::unique_lock l(g_rmu);
  g_rcv.wait_for(l, std::chrono::seconds(10), [] {
    int n = 0;
    for (auto& [t, ev] : g_routes) n += t == 1 && std::string(ev.NetworkDestination) == "10.80.0.0";
    return n == 2;
  });
  std::map<uint32_t, std::string> gateways;
  for (auto& [t, ev] : g_routes)
    if (t == 1 && std::string(ev.NetworkDestination) == "10.80.0.0") gateways[ev.IfIndex] = ev.Gateway;
  l.unlock();
  EXPECT_EQ(DeRegisterRouteCallback(&h), 0u);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(gateways, (std::map<uint32_t, std::string>{{a, "192.0.2.254"}, {b, "198.51.100.254"}}));
  DeleteLink("rwa");
  DeleteLink("rwb");
}

// A registration without a handle could never be cancelled: it is refused.
TEST(RouteWatcher, RegistrationWithoutAHandleIsRefused) {
  ClearLog();
  {
    std::lock_guard l(g_rmu);
    g_routes.clear();
  }
  EXPECT_EQ(RegisterRouteCallbacks(OnRoute, nullptr), 1u);
  EXPECT_NE(LogText().find("NotifyRouteChange2: Failed: 87\n"), std::string::npos) << LogText();
  MakeDummy("rw1");
  Ip({"route", "add", "10.79.0.0/16", "dev", "rw1"});
  ROUTE_EVENT ev{};
  EXPECT_FALSE(WaitRoute(1, "10.79.0.0", &ev)) << "a refused registration reports routes";
  DeleteLink("rw1");
}

}  // namespace
}  // namespace talvo
