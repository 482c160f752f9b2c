// Bring-up and teardown of the tunnel with 10,000 foreign routes in the
// table, as a ratio to one full route dump of that table; the access lists'
// route handler with 1,000 and 10,000 entries, on a fresh table and as a
// re-apply where every route exists, each run beside `ip -batch` adding the
// very same routes in the same iterations ("ip_batch_ms", "ratio_to_ip_batch");
// and adding 10,000 texts against a 10,000-entry Deny list.
//
// The gateway's namespace and the temporary folder go on every exit path.
#include <net/if.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <benchmark/benchmark.h>

#include "TalvoVirtualAdapter/TalvoDriverInterface.h"
#include "bench/adapter/bench_netns.h"
#include "bench/exit_janitor.h"
#include "common/utils/logger/log.h"
#include "platform/netif/netif.h"
#include "platform/process.h"
#include "platform/vadapter/vadapter.h"
#include "ueapp/common/acl.h"
#include "ueapp/tun/tun.h"

namespace {

namespace netif = platform::netif;
constexpr int kForeignRoutes = 10000;

using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// `ip -batch` of `lines`; -force goes on past a failing line (a route that is
// there already or gone), as the route handler does, so only an `ip` that
// cannot start ends the run.
void IpBatch(const std::string& lines) {
  if (auto r = platform::Run("ip", {"-force", "-batch", "-"}, {.stdin_data = lines}); !r) {
    std::fprintf(stderr, "ip -batch: %s\n", r.error().Text().c_str());
    std::exit(1);
  }
}

std::string Addr(int base, int i) {
  return std::to_string(base) + "." + std::to_string((i / 65536) % 256) + "." + std::to_string((i / 256) % 256) + "." +
         std::to_string(i % 256);
}

struct World {
  std::string gw_netns = "tunbench-" + std::to_string(::getpid());
  PTUN_DEVICE ctl = nullptr, data = nullptr;
  World() {
    // A program that stops reading its input ends our write with EPIPE, not
    // this process.
    ::signal(SIGPIPE, SIG_IGN);
    EnterBenchNamespace();
    benchjanitor::ExitJanitor::Get().RemoveNetnsAtExit(gw_netns);
    ::setenv("CORVANTA_RESOLV_CONF", (std::string(std::getenv("TALVO_DATA")) + "/resolv.conf").c_str(), 1);
    logger::SetLevel(logger::ErrorLevel);
    benchrun::MustRun("ip", {"netns", "add", gw_netns});
    benchrun::MustRun("ip", {"link", "add", "phy0", "type", "veth", "peer", "name", "gw0", "netns", gw_netns});
    benchrun::MustRun("ip", {"-n", gw_netns, "addr", "add", "192.0.2.254/24", "dev", "gw0"});
    benchrun::MustRun("ip", {"-n", gw_netns, "link", "set", "gw0", "up"});
    benchrun::MustRun("ip", {"addr", "add", "192.0.2.1/24", "dev", "phy0"});
    benchrun::MustRun("ip", {"link", "set", "phy0", "up"});
    benchrun::MustRun("ip", {"route", "add", "default", "via", "192.0.2.254", "dev", "phy0"});
    platform::vadapter::CreateAdapter("talvo1", "TalvoVirtualAdapter-1");
    platform::vadapter::CreateAdapter("talvo2", "TalvoVirtualAdapter-2");
    TunCreate("\\\\.\\TalvoVirtualAdapter-1", &ctl);
    TunCreate("\\\\.\\TalvoVirtualAdapter-2", &data);
    if (ctl) TunUp(ctl);
    if (data) TunUp(data);
    std::string batch;
    for (int i = 0; i < kForeignRoutes; i++) batch += "route add " + Addr(100, i) + "/32 via 192.0.2.254 dev phy0\n";
    IpBatch(batch);
    common::PreparePrivarteIpList();
    common::TunMTU.Set(1400);
  }
  ~World() {
    if (ctl) TunDestroy(&ctl);
    if (data) TunDestroy(&data);
    platform::vadapter::DeleteAdapter("talvo1");
    platform::vadapter::DeleteAdapter("talvo2");
    benchrun::TryRun("ip", {"netns", "del", gw_netns});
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
    if (auto r = t->RemoveRoutesSet2(); !r) state.SkipWithError(r.error().Text().c_str());
    t->UnSetTalVpn();
  }
}
BENCHMARK(BM_ConfigureAndTeardown)->Unit(benchmark::kMillisecond);

// The route handler with N Allow entries: the first run on a fresh table,
// the re-apply where every route exists; beside it in each iteration `ip
// -batch` adding the very same routes (destination, inner gateway, data
// adapter, priority, protocol), on a fresh table and over the existing ones.
// The routes are removed between runs by `ip -batch` (untimed): the
// handler's own delete reads the whole table per entry, which would dominate
// the run. The benchmark's time is the handler's.
void BM_ApplyAllow(benchmark::State& state, bool reapply) {
  W();
  int n = static_cast<int>(state.range(0));
  auto* acl = common::GetAccessControlInstance();
  auto t = tun::NewTalVPN("", "", "10.45.3.77", "203.0.113.5");
  if (auto s = t->Configure(nullptr); !s) state.SkipWithError(s.error().Text().c_str());
  std::vector<std::string> ips;
  for (int i = 0; i < n; i++) ips.push_back(Addr(20, i));
  acl->WithIP(true, "", ips);
  // Untimed: learns the inner gateway the routes go through.
  if (auto r = acl->Do(true); !r) state.SkipWithError(r.error().Text().c_str());
  std::string add, del;
  for (int i = 0; i < n; i++) {
    add += "route add " + Addr(20, i) + "/32 via " + t->talGateWayIp +
           " dev talvo2 onlink metric 4294967295 proto 157\n";
    del += "route del " + Addr(20, i) + "/32 dev talvo2\n";
  }
  if (!reapply) IpBatch(del);
  double ours = 0, peer = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto done = acl->Do(true);
    const double o = Ms(Clock::now() - t0);
    ours += o;
    state.SetIterationTime(o / 1000);
    if (!done) {
      state.SkipWithError(done.error().Text().c_str());
      break;
    }
    if (!reapply) IpBatch(del);
    t0 = Clock::now();
    IpBatch(add);
    peer += Ms(Clock::now() - t0);
    if (!reapply) IpBatch(del);
  }
  IpBatch(del);
  acl->WithoutAclHandler();
  acl->HardDelIPs(true, ips);
  if (auto r = t->RemoveRoutesSet2(); !r) state.SkipWithError(r.error().Text().c_str());
  t->UnSetTalVpn();
  const double it = static_cast<double>(state.iterations());
  state.counters["entries"] = n;
  state.counters["per_entry_us"] = ours * 1000 / (n * it);
  state.counters["ip_batch_ms"] = peer / it;
  state.counters["ratio_to_ip_batch"] = peer > 0 ? ours / peer : 0;
}
BENCHMARK_CAPTURE(BM_ApplyAllow, fresh, false)->Arg(1000)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK_CAPTURE(BM_ApplyAllow, reapply, true)->Arg(1000)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK_CAPTURE(BM_ApplyAllow, fresh, false)->Arg(10000)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK_CAPTURE(BM_ApplyAllow, reapply, true)->Arg(10000)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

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
