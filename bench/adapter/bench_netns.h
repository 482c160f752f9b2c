// The start every adapter benchmark shares: a network namespace of its own
// (root only), a fresh data folder and registry, and the loopback up; and the
// route listing that the route and tunnel benchmarks both measure. The
// temporary folder goes on every exit path (bench/exit_janitor.h).
#pragma once

#include <sys/socket.h>

#include <vector>

#include <benchmark/benchmark.h>

#include "bench/bench_run.h"
#include "bench/exit_janitor.h"
#include "platform/netif/netif.h"
#include "platform/process.h"
#include "tools/testpeers/ownnetns.h"

inline void EnterBenchNamespace() {
  // The janitor's process is forked first, while no thread runs.
  auto& janitor = benchjanitor::ExitJanitor::Get();
  static const testpeers::OwnNetns netns("talvo-bench");
  static const bool registered = (janitor.RemoveFolderAtExit(netns.Dir()), true);
  (void)registered;
  benchrun::MustRun("ip", {"link", "set", "lo", "up"});
}

// Lists the namespace's IPv4 routes once per iteration; the counter "routes"
// says how many there are.
inline void ListRoutesEachIteration(benchmark::State& state) {
  std::vector<platform::netif::Route> routes;
  for (auto _ : state) {
    platform::netif::ListRoutes(AF_INET, &routes);
    benchmark::DoNotOptimize(routes.data());
  }
  state.counters["routes"] = static_cast<double>(routes.size());
}
