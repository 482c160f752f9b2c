// The notification backlog of the gateway tracking: a burst of 100 link
// changes of a physical adapter (B going down and up, one `ip` run each, B preferred over A by
// its metric, so each change is a gateway change) with the service's
// callbacks registered through the adapter library, a configured tunnel and
// 1,000 Deny entries re-applied at each gateway change, the public address
// read from a loopback echo service. Reported:
//   backlog_ms   time from the last kernel change to the last callback's return
//   callbacks    update callbacks delivered (the library compares each
//                adapter's state when it gets to it, so changes that pass
//                while a callback runs reach the service as fewer calls)
// and the same burst with callbacks that return at once (BM_BurstNoop). The
// cost per callback kind is measured on its own in the same world:
// BM_Listing (the physical adapter listing), BM_Search (the gateway search),
// BM_Repin (the gateway change with the access lists' re-apply, alternating
// between the two gateways), BM_EchoLookup (the public address from the echo
// service). Run as root: the binary works in a network namespace of its own.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "bench/adapter/bench_netns.h"
#include "common/utils/logger/log.h"
#include "platform/netif/netif.h"
#include "platform/process.h"
#include "platform/vadapter/vadapter.h"
#include "tools/fakecloud/fakecloud.h"
#include "ueapp/common/acl.h"
#include "ueapp/common/cloud.h"
#include "ueapp/common/state.h"
#include "ueapp/tun/binding.h"
#include "ueapp/tun/gateway.h"
#include "ueapp/tun/hostops.h"
#include "ueapp/tun/tun.h"

namespace {

namespace netif = platform::netif;
using Clock = std::chrono::steady_clock;
constexpr int kBurst = 100;
constexpr int kDeny = 1000;

uint32_t IndexOf(const char* name) {
  std::vector<netif::Interface> all;
  netif::ListInterfaces(AF_INET, &all);
  for (const auto& i : all) {
    if (i.name == name) return i.index;
  }
  return 0;
}

struct World {
  std::string ns_a = "backlog-a-" + std::to_string(::getpid());
  std::string ns_b = "backlog-b-" + std::to_string(::getpid());
  PTUN_DEVICE ctl = nullptr, data = nullptr;
  std::unique_ptr<fakecloud::FakeCloud> echo;
  std::shared_ptr<tun::TalVPN> vpn;
  uint32_t a = 0, b = 0;

  World() {
    EnterBenchNamespace();
    ::setenv("CORVANTA_RESOLV_CONF", (std::string(std::getenv("TALVO_DATA")) + "/resolv.conf").c_str(), 1);
    logger::SetLevel(logger::ErrorLevel);
    for (auto [ns, phy, gw, gwip, ip] : {std::tuple{ns_a, "phy0", "gw0", "192.0.2.254/24", "192.0.2.1/24"},
                                         std::tuple{ns_b, "phyB", "gwB", "198.51.100.254/24", "198.51.100.1/24"}}) {
      benchrun::MustRun("ip", {"netns", "add", ns});
      benchrun::MustRun("ip", {"link", "add", phy, "type", "veth", "peer", "name", gw, "netns", ns});
      benchrun::MustRun("ip", {"-n", ns, "addr", "add", gwip, "dev", gw});
      benchrun::MustRun("ip", {"-n", ns, "link", "set", gw, "up"});
      benchrun::MustRun("ip", {"addr", "add", ip, "dev", phy});
      benchrun::MustRun("ip", {"link", "set", phy, "up"});
    }
    benchrun::MustRun("ip", {"route", "add", "default", "via", "192.0.2.254", "dev", "phy0"});
    benchrun::MustRun("ip", {"route", "add", "default", "via", "198.51.100.254", "dev", "phyB", "metric", "1"});
    a = IndexOf("phy0");
    b = IndexOf("phyB");
    for (uint32_t index : {a, b}) {
      if (auto r = tun::MarkPhysical(index, true); !r) {
        std::fprintf(stderr, "MarkPhysical(%u): %s\n", index, r.error().Text().c_str());
        std::exit(1);
      }
    }
    netif::SetInterfaceMetric(AF_INET, a, 35);
    netif::SetInterfaceMetric(AF_INET, b, 25);
    platform::vadapter::CreateAdapter("talvo1", "TalvoVirtualAdapter-1");
    platform::vadapter::CreateAdapter("talvo2", "TalvoVirtualAdapter-2");
    TunCreate("\\\\.\\TalvoVirtualAdapter-1", &ctl);
    TunCreate("\\\\.\\TalvoVirtualAdapter-2", &data);
    if (ctl) TunUp(ctl);
    if (data) TunUp(data);
    common::PreparePrivarteIpList();
    common::TunMTU.Set(1400);
    // The echo service on loopback (plain HTTP: the lookup's cost, not TLS's).
    echo = std::make_unique<fakecloud::FakeCloud>(fakecloud::TestPki{});
    echo->Handle("GET", "/ip", [](const fakecloud::Request&) { return fakecloud::Reply{200, "203.0.113.90"}; });
    echo->Start();
    common::IpEchoServices.Set({{echo->Url("/ip"), 1}});
    // A configured tunnel with 1,000 Deny entries.
    std::vector<std::string> deny;
    for (int i = 0; i < kDeny; i++) {
      deny.push_back("100." + std::to_string(64 + i / 256) + "." + std::to_string(i % 256) + ".0/24");
    }
    common::GetAccessControlInstance()->WithIP(false, "", deny);
    vpn = tun::NewTalVPN("", "", "10.45.3.77", "203.0.113.5");
    if (auto s = vpn->Configure(nullptr); !s) std::fprintf(stderr, "Configure: %s\n", s.error().Text().c_str());
  }
  // The gateways' namespaces are named, so they outlive the process unless removed.
  ~World() {
    benchrun::TryRun("ip", {"netns", "del", ns_a});
    benchrun::TryRun("ip", {"netns", "del", ns_b});
  }
};

World& W() {
  static World w;
  return w;
}

// The burst's bookkeeping: update callbacks and the last return.
std::atomic<int> g_updates{0};
std::atomic<int64_t> g_lastReturn{0};
bool g_noop = false;

void Note() {
  g_updates++;
  g_lastReturn = Clock::now().time_since_epoch().count();
}
uint32_t OnAdd(PADAPTER_EVENT ev) {
  if (!g_noop) tun::SvcAddInterfaceCallback(ev);
  return 0;
}
uint32_t OnDelete(PADAPTER_EVENT ev) {
  if (!g_noop) tun::SvcDeleteInterfaceCallback(ev);
  return 0;
}
uint32_t OnUpdate(PADAPTER_EVENT ev) {
  if (!g_noop) tun::SvcUpdateInterfaceCallback(ev);
  Note();
  return 0;
}

void Burst(benchmark::State& state, bool noop) {
  W();
  g_noop = noop;
  ADAPTER_CALLBACKS cb{OnAdd, OnUpdate, OnDelete};
  if (tun::lib::RegisterAdapterCallbacks(&cb) != 0) state.SkipWithError("registration failed");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the first notifications
  double backlog = 0;
  int delivered = 0;
  for (auto _ : state) {
    g_updates = 0;
    g_lastReturn = 0;
    // One `ip` run per change (a few milliseconds each): the kernel state
    // changes 100 times, faster than the service's callbacks return.
    for (int i = 0; i < kBurst; i++) benchrun::MustRun("ip", {"link", "set", "phyB", i % 2 ? "up" : "down"});
    const int64_t lastChange = Clock::now().time_since_epoch().count();
    // Quiet for 2 s: the backlog has drained.
    int seen = -1;
    while (seen != g_updates.load()) {
      seen = g_updates.load();
      std::this_thread::sleep_for(std::chrono::seconds(2));
    }
    backlog += std::max<int64_t>(0, g_lastReturn.load() - lastChange) / 1e6;
    delivered += g_updates.load();
  }
  tun::lib::DeRegisterAdapterCallbacks();
  state.counters["backlog_ms"] = backlog / static_cast<double>(state.iterations());
  state.counters["callbacks"] = delivered / static_cast<double>(state.iterations());
}

void BM_BurstService(benchmark::State& state) { Burst(state, false); }
void BM_BurstNoop(benchmark::State& state) { Burst(state, true); }
BENCHMARK(BM_BurstService)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_BurstNoop)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_Listing(benchmark::State& state) {
  W();
  for (auto _ : state) benchmark::DoNotOptimize(tun::GetUpPhysicalAdapterList());
}
BENCHMARK(BM_Listing)->Unit(benchmark::kMillisecond);

void BM_Search(benchmark::State& state) {
  W();
  for (auto _ : state) benchmark::DoNotOptimize(tun::GetPhysicalAdapterActiveGateway());
}
BENCHMARK(BM_Search)->Unit(benchmark::kMillisecond);

// Each iteration moves the preference to the other adapter (untimed) and
// times the gateway change: the re-pin and the 1,000 Deny routes.
void BM_Repin(benchmark::State& state) {
  World& w = W();
  bool toA = true;
  for (auto _ : state) {
    state.PauseTiming();
    netif::SetInterfaceMetric(AF_INET, w.a, toA ? 15 : 35);
    toA = !toA;
    state.ResumeTiming();
    if (auto r = tun::WinGetActiveGateway(); !r) {
      state.SkipWithError(r.error().Text().c_str());
      break;
    }
  }
  netif::SetInterfaceMetric(AF_INET, w.a, 35);
  base::IgnoreError(tun::WinGetActiveGateway(), "puts the first adapter's preference back after the measurement; a failure there changes no figure");
}
BENCHMARK(BM_Repin)->Unit(benchmark::kMillisecond)->Iterations(4);

void BM_EchoLookup(benchmark::State& state) {
  W();
  for (auto _ : state) benchmark::DoNotOptimize(common::GetExternalIP());
}
BENCHMARK(BM_EchoLookup)->Unit(benchmark::kMillisecond);

}  // namespace
