// Round trip of a VICI command against a real charon: through Commander (a
// session of its own per command, as the service runs them), over one open
// session, and by running `swanctl --version --daemon` for comparison.
// Each benchmark reports the median and the 99th percentile of its runs.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include "nwu-vici/app/commander.h"
#include "nwu-vici/app/records.h"
#include "nwu-vici/app/session.h"
#include "platform/process.h"
#include "tools/charon/charon_peer.h"

namespace {

charon::Peer* Daemon() {
  static std::unique_ptr<charon::Peer> peer = [] {
    auto p = charon::Available() ? charon::Peer::Start({}) : nullptr;
    if (p) vici::SetViciUri(p->Uri());
    return p;
  }();
  return peer.get();
}

void Report(benchmark::State& state, std::vector<double>& us) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  state.counters["median_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

template <typename F>
void Timed(benchmark::State& state, F body) {
  if (!Daemon()) {
    state.SkipWithError("charon not available");
    return;
  }
  std::vector<double> us;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    if (!body()) {
      state.SkipWithError("command failed");
      return;
    }
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  Report(state, us);
}

void BM_CommanderVersion(benchmark::State& state) {
  Timed(state, [] { return !vici::NewViciCommand(vici::CmdVersion).Do(); });
}
BENCHMARK(BM_CommanderVersion)->Iterations(500)->Unit(benchmark::kMicrosecond);

void BM_CommanderListSas(benchmark::State& state) {
  Timed(state, [] { return vici::GetAllIkeSa().has_value(); });
}
BENCHMARK(BM_CommanderListSas)->Iterations(300)->Unit(benchmark::kMicrosecond);

void BM_OpenSessionVersion(benchmark::State& state) {
  std::shared_ptr<vici::Session> s;
  if (Daemon()) {
    auto r = vici::Session::New(Daemon()->Uri());
    if (r) s = *r;
  }
  Timed(state, [&] { return s && s->CommandRequest("version", {}).has_value(); });
}
BENCHMARK(BM_OpenSessionVersion)->Iterations(1000)->Unit(benchmark::kMicrosecond);

// A new session with one command, without the runner's task and timer.
void BM_NewSessionVersion(benchmark::State& state) {
  Timed(state, [] {
    auto s = vici::Session::New(Daemon()->Uri());
    return s && (*s)->CommandRequest("version", {}).has_value() && (*s)->Close().has_value();
  });
}
BENCHMARK(BM_NewSessionVersion)->Iterations(500)->Unit(benchmark::kMicrosecond);

void BM_SwanctlVersion(benchmark::State& state) {
  Timed(state, [] {
    auto r = platform::Run(charon::kSwanctl, {"--version", "--daemon", "--uri", Daemon()->Uri()});
    return r && r->exit_code == 0;
  });
}
BENCHMARK(BM_SwanctlVersion)->Iterations(100)->Unit(benchmark::kMicrosecond);

}  // namespace
