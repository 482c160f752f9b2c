// The start every adapter benchmark shares: a network namespace of its own
// (root only), a fresh data folder and registry, and the loopback up; and the
// route listing that the route and tunnel benchmarks both measure.
#pragma once

#include <sys/socket.h>

#include <vector>

#include <benchmark/benchmark.h>

#include "platform/netif/netif.h"
#include "platform/process.h"
#include "tools/testpeers/ownnetns.h"

inline void EnterBenchNamespace() {
  static const testpeers::OwnNetns netns("talvo-bench");
  platform::Run("ip", {"link", "set", "lo", "up"});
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
