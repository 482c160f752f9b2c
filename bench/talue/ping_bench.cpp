// Ping processes the connectivity watcher starts per hour of connected idle
// (one check every 120 s), counted on the manual clock in a network
// namespace of its own: with both paths healthy, and in a world where the
// primary DNS never answers (the secondary does) and the probe host answers
// only at its third try, close to the most pings a check makes without a
// teardown. Needs root (network namespaces).
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <benchmark/benchmark.h>

#include "common/base/clock.h"
#include "common/utils/logger/log.h"
#include "common/utils/ping.h"
#include "platform/process.h"
#include "talue/common/connectivity.h"
#include "ueapp/app/server.h"
#include "ueapp/app/testing/session_testing.h"

namespace {

bool Ip(std::vector<std::string> args) {
  auto r = platform::Run("ip", args);
  return r && r->exit_code == 0;
}

std::size_t Pings(logger::MemoryOutput& logs) {
  std::size_t n = 0;
  for (auto& l : logs.Lines())
    if (l.find("ping cmd[") != std::string::npos || l.find("pingCmd [") != std::string::npos) ++n;
  return n;
}

// One check; `flipProbe` lets the probe host answer from its third try on.
std::size_t OneCheck(base::ManualClock& clock, logger::MemoryOutput& logs, bool flipProbe) {
  logs.Clear();
  std::atomic<bool> done{false};
  std::thread t([&] {
    tcommon::CheckConnectivityStatus(false);
    done = true;
  });
  bool flipped = false;
  while (!done) {
    if (flipProbe && !flipped) {
      std::size_t probes = 0;
      for (auto& l : logs.Lines())
        if (l.find("pingCmd [") != std::string::npos) ++probes;
      if (probes == 2 && clock.Pending() > 0) {
        Ip({"route", "del", "blackhole", "10.221.0.80"});
        Ip({"addr", "add", "10.221.0.80/32", "dev", "up0"});
        flipped = true;
      }
    }
    if (clock.Pending() > 0)
      clock.Advance(base::Second);
    else
      std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  t.join();
  if (flipped) {
    Ip({"addr", "del", "10.221.0.80/32", "dev", "up0"});
    Ip({"route", "add", "blackhole", "10.221.0.80"});
  }
  return Pings(logs);
}

void BM_PingsPerConnectedHour(benchmark::State& state) {
  if (::geteuid() != 0) {
    state.SkipWithError("needs root (network namespaces)");
    return;
  }
  bool degraded = state.range(0) == 1;
  std::thread world([&] {
    if (unshare(CLONE_NEWNET) != 0) {
      state.SkipWithError("unshare failed");
      return;
    }
    Ip({"link", "set", "lo", "up"});
    Ip({"link", "add", "up0", "type", "veth", "peer", "name", "up1"});
    Ip({"link", "set", "up0", "up"});
    Ip({"link", "set", "up1", "up"});
    for (auto a : {"10.220.0.53/32", "10.220.0.54/32", "10.220.0.80/32"}) Ip({"addr", "add", a, "dev", "up0"});
    for (auto a : {"10.221.0.53", "10.221.0.80"}) Ip({"route", "add", "blackhole", a});
    auto clock = std::make_shared<base::ManualClock>();
    base::SetClock(clock);
    auto logs = std::make_shared<logger::MemoryOutput>();
    auto old = logger::SetOutput(logs);
    logger::SetLevel(6);
    utils::SetPingInterval(0.01);
    auto ue = std::make_shared<app::UEConfig>();
    ue->DNS =
        degraded ? std::vector<std::string>{"10.221.0.53", "10.220.0.54"} : std::vector<std::string>{"10.220.0.53"};
    auto srv = app::NewUDPServer(ue, "0", "0");
    auto sess = app::NewUESess(srv.get(), "", std::make_shared<app::UEProfile>());
    app::UESessTesting::state(*sess) = app::PDU_ESTABLISHED;
    srv->SetDefUeSess(sess);
    tcommon::PublicProbeHost.Set(degraded ? "10.221.0.80" : "10.220.0.80");
    std::size_t total = 0, checks = 0;
    for (auto _ : state) {
      total += OneCheck(*clock, *logs, degraded);
      ++checks;
    }
    state.counters["pings_per_check"] = static_cast<double>(total) / static_cast<double>(checks);
    state.counters["pings_per_hour"] = static_cast<double>(total) / static_cast<double>(checks) * (3600.0 / 120.0);
    srv->SetDefUeSess(nullptr);
    sess->Cleanup();
    app::server.Set(nullptr);
    tcommon::PublicProbeHost.Set(tcommon::kDefaultPublicProbeHost);
    utils::SetPingInterval(1.0);
    logger::SetOutput(old);
    base::SetClock(nullptr);
  });
  world.join();
}
BENCHMARK(BM_PingsPerConnectedHour)->Arg(0)->Arg(1)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
