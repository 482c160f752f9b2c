// Bring-up and teardown of the tunnel with 10,000 foreign routes in the
// table, as a ratio to one full route dump of that table; the access lists'
// route handler with 1,000 and 10,000 entries, on a fresh table and as a
// re-apply where every route exists, against `ip -batch` adding the same
// routes; and adding 10,000 texts against a 10,000-entry Deny list.
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <benchmark/benchmark.h>

#include "TalvoVirtualAdapter/TalvoDriverInterface.h"
#include "bench/adapter/bench_netns.h"
#include "common/utils/logger/log.h"
#include "platform/netif/netif.h"
#include "platform/process.h"
#include "platform/vadapter/vadapter.h"
#include "ueapp/common/acl.h"
#include "ueapp/tun/tun.h"

namespace {

namespace netif = platform::netif;
constexpr int kForeignRoutes = 10000;

std::string Addr(int base, int i) {
  return std::to_string(base) + "." + std::to_string((i / 65536) % 256) + "." + std::to_string((i / 256) % 256) + "." +
         std::to_string(i % 256);
}

struct World {
  std::string gw_netns = "tunbench-" + std::to_string(::getpid());
  PTUN_DEVICE ctl = nullptr, data = nullptr;
  World() {
    EnterBenchNamespace();
    ::setenv("CORVANTA_RESOLV_CONF", (std::string(std::getenv("TALVO_DATA")) + "/resolv.conf").c_str(), 1);
    logger::SetLevel(logger::ErrorLevel);
    platform::Run("ip", {"netns", "add", gw_netns});
    platform::Run("ip", {"link", "add", "phy0", "type", "veth", "peer", "name", "gw0", "netns", gw_netns});
    platform::Run("ip", {"-n", gw_netns, "addr", "add", "192.0.2.254/24", "dev", "gw0"});
    platform::Run("ip", {"-n", gw_netns, "link", "set", "gw0", "up"});
    platform::Run("ip", {"addr", "add", "192.0.2.1/24", "dev", "phy0"});
    platform::Run("ip", {"link", "set", "phy0", "up"});
    platform::Run("ip", {"route", "add", "default", "via", "192.0.2.254", "dev", "phy0"});
    platform::vadapter::CreateAdapter("talvo1", "TalvoVirtualAdapter-1");
    platform::vadapter::CreateAdapter("talvo2", "TalvoVirtualAdapter-2");
    TunCreate("\\\\.\\TalvoVirtualAdapter-1", &ctl);
    TunCreate("\\\\.\\TalvoVirtualAdapter-2", &data);
    if (ctl) TunUp(ctl);
    if (data) TunUp(data);
    std::string batch;
    for (int i = 0; i < kForeignRoutes; i++) batch += "route add " + Addr(100, i) + "/32 via 192.0.2.254 dev phy0\n";
    platform::Run("ip", {"-batch", "-"}, {.stdin_data = batch});
    common::PreparePrivarteIpList();
    common::TunMTU.Set(1400);
  }
  ~World() {
    if (ctl) TunDestroy(&ctl);
    if (data) TunDestroy(&data);
    platform::vadapter::DeleteAdapter("talvo1");
    platform::vadapter::DeleteAdapter("talvo2");
    platform::Run("ip", {"netns", "del", gw_netns});
  }
};

World& W() {
  static World w;
  return w;
}

void BM_RouteDump(benchmark::State& state) {
  W();
  ListRoutesEachIteration(state);
}
BENCHMARK(BM_RouteDump)->Unit(benchmark::kMillisecond);

void BM_ConfigureAndTeardown(benchmark::State& state) {
  W();
  for (auto _ : state) {
    auto t = tun::NewTalVPN("", "", "10.45.3.77", "203.0.113.5");
    t->SetDNS({"10.45.0.2", "10.45.0.3"});
    auto s = t->Configure(nullptr);
    if (!s) state.SkipWithError(s.error().Text().c_str());
    (void)t->RemoveRoutesSet2();
    t->UnSetTalVpn();
  }
}
BENCHMARK(BM_ConfigureAndTeardown)->Unit(benchmark::kMillisecond);

// The route handler with N Allow entries: the first run on a fresh table,
// the re-apply where every route exists. The routes are removed between runs
// by `ip -batch` (untimed): the handler's own delete reads the whole table
// per entry, which would dominate the run.
void BM_ApplyAllow(benchmark::State& state, bool reapply) {
  W();
  int n = static_cast<int>(state.range(0));
  auto* acl = common::GetAccessControlInstance();
  auto t = tun::NewTalVPN("", "", "10.45.3.77", "203.0.113.5");
  if (auto s = t->Configure(nullptr); !s) state.SkipWithError(s.error().Text().c_str());
  std::vector<std::string> ips;
  std::string del;
  for (int i = 0; i < n; i++) {
    ips.push_back(Addr(20, i));
    del += "route del " + Addr(20, i) + "/32 dev talvo2\n";
  }
  acl->WithIP(true, "", ips);
  if (reapply) (void)acl->Do(true);
  for (auto _ : state) {
    if (!reapply) {
      state.PauseTiming();
      platform::Run("ip", {"-batch", "-"}, {.stdin_data = del});
      state.ResumeTiming();
    }
    (void)acl->Do(true);
  }
  platform::Run("ip", {"-batch", "-"}, {.stdin_data = del});
  acl->WithoutAclHandler();
  acl->HardDelIPs(true, ips);
  (void)t->RemoveRoutesSet2();
  t->UnSetTalVpn();
  state.counters["entries"] = n;
  state.counters["per_entry_us"] = benchmark::Counter(static_cast<double>(n) * static_cast<double>(state.iterations()),
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK_CAPTURE(BM_ApplyAllow, fresh, false)->Arg(1000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_ApplyAllow, reapply, true)->Arg(1000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_ApplyAllow, fresh, false)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(BM_ApplyAllow, reapply, true)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(1);

// The same routes added by `ip -batch` (and removed again, untimed).
void BM_IpBatchSameRoutes(benchmark::State& state) {
  W();
  int n = static_cast<int>(state.range(0));
  std::string add, del;
  for (int i = 0; i < n; i++) {
    add += "route add " + Addr(20, i) + "/32 via 192.0.2.254 dev phy0 metric 4294967295\n";
    del += "route del " + Addr(20, i) + "/32 via 192.0.2.254 dev phy0\n";
  }
  for (auto _ : state) {
    platform::Run("ip", {"-batch", "-"}, {.stdin_data = add});
    state.PauseTiming();
    platform::Run("ip", {"-batch", "-"}, {.stdin_data = del});
    state.ResumeTiming();
  }
}
BENCHMARK(BM_IpBatchSameRoutes)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_WithIPAgainstDeny(benchmark::State& state) {
  common::AccessControl ac;
  std::vector<std::string> deny, allow;
  for (int i = 0; i < 10000; i++) {
    deny.push_back(Addr(30, i) + "/32");
    allow.push_back(Addr(40, i));
  }
  ac.WithIP(false, "", deny);
  for (auto _ : state) {
    ac.WithIP(true, "", allow);
    state.PauseTiming();
    ac.HardDelIPs(true, allow);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_WithIPAgainstDeny)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
