// One status build while connected to the smart-location host with 1,000
// servers in the remote configuration, none of whose subnets holds the inner
// address (every subnet is parsed and compared: the worst case). The
// "share_of_poll" counter is the build's time over the UI's 5-s polling
// period.
#include <benchmark/benchmark.h>

#include "common/utils/logger/log.h"
#include "talue/service/lifecycle.h"
#include "talue/service/root.h"
#include "talue/service/status.h"
#include "ueapp/common/state.h"

namespace {

void BM_StatusBuildWorstCase(benchmark::State& state) {
  logger::SetLevel(2);
  common::SmartServerAddr.Set("smart.example");
  common::RemoteConfig rc;
  for (int i = 0; i < 1000; ++i) {
    common::TaleServer s;
    s.Name = "edge-" + std::to_string(i);
    s.Addr = s.Name + ".example";
    s.SMFv4Subnet = "10." + std::to_string(i % 250) + "." + std::to_string(i / 250) + ".0/24";
    s.SMFv6Subnet = "fd00:" + std::to_string(i) + "::/48";
    rc.Servers.push_back(s);
  }
  common::remoteConfig.Set(rc);
  talue::GetUserConfig()->With([](auto& c) { c.DefaultServer = "smart.example"; });
  talue::currState = std::make_shared<talue::ServiceState>();
  // The program's root with a connected session of its own.
  talue::ScopedRoot root(talue::ChangedRoot([](talue::Root& r) {
    r.sessionProbe = [] { return talue::SessionView{6, "172.16.9.9", "smart.example"}; };
  }));
  double total = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto st = talue::getStatus();
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    benchmark::DoNotOptimize(st);
  }
  state.counters["share_of_poll"] = total / static_cast<double>(state.iterations()) / 5.0;
  common::remoteConfig.Set({});
  common::SmartServerAddr.Set("");
}
BENCHMARK(BM_StatusBuildWorstCase)->Unit(benchmark::kMicrosecond);

}  // namespace
