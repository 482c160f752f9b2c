// Cost of reading the route table and of the best-route query with 10,000
// routes in the table.
#include <net/if.h>
#include <sys/socket.h>

#include <string>

#include <benchmark/benchmark.h>

#include "TalvoVirtualAdapter/internal.h"
#include "bench/adapter/bench_netns.h"
#include "platform/process.h"

namespace {

namespace netif = platform::netif;
constexpr int kRoutes = 10000;

struct Setup {
  uint32_t index = 0;
  Setup() {
    EnterBenchNamespace();
    benchrun::MustRun("ip", {"link", "add", "bench0", "type", "vxlan", "id", "7", "dstport", "4789"});
    benchrun::MustRun("ip", {"link", "set", "bench0", "up"});
    benchrun::MustRun("ip", {"addr", "add", "192.0.2.1/24", "dev", "bench0"});
    benchrun::MustRun("ip", {"route", "add", "default", "via", "192.0.2.254", "metric", "30"});
    index = if_nametoindex("bench0");
    // 10,000 /32 routes through the gateway, loaded in one `ip -batch`.
    std::string batch;
    for (int i = 0; i < kRoutes; i++)
      batch += "route add 10." + std::to_string(100 + i / 65536) + "." + std::to_string((i / 256) % 256) + "." +
               std::to_string(i % 256) + "/32 via 192.0.2.254 dev bench0 metric " + std::to_string(10 + i % 50) + "\n";
    benchrun::MustRun("ip", {"-batch", "-"}, {.stdin_data = batch});
  }
};

// The static is built on the first call, so whichever benchmark runs first pays for the set-up,
// ahead of its timed loop, and the others reuse the same table.
Setup& S() {
  static Setup s;
  return s;
}

void BM_RouteDump(benchmark::State& state) {
  S();
  ListRoutesEachIteration(state);
}
BENCHMARK(BM_RouteDump)->Unit(benchmark::kMillisecond);

void BM_BestRouteToHost(benchmark::State& state) {
  S();
  // This address is row 20 * 256 + 7 = 5127 of the batch, so the query has an exact /32 match with
  // metric 37.
  auto dest = *netif::IpAddress::Parse("10.100.20.7");
  netif::Route r;
  for (auto _ : state) benchmark::DoNotOptimize(netif::GetBestRoute(dest, &r));
}
BENCHMARK(BM_BestRouteToHost)->Unit(benchmark::kMicrosecond);

void BM_PopGatewayIP(benchmark::State& state) {
  S();
  char gw[64];
  uint32_t index = 0, metric = 0;
  for (auto _ : state) benchmark::DoNotOptimize(PopGatewayIP(gw, sizeof gw, &index, &metric));
}
BENCHMARK(BM_PopGatewayIP)->Unit(benchmark::kMillisecond);

}  // namespace
