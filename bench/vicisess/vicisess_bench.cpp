// The session server's IKE-SA name lookup against a scripted daemon that
// lists 10,000 IKE SAs (within the VICI client's cap on a streamed command's
// results): per call with the match listed last and with no match, beside
// `swanctl --list-sas --uri` reading the same listing in the same run. Each
// benchmark reports the median and the 99th percentile of its runs. The log
// is held at the error level: the lookup's per-SA info lines would measure
// the log output, not the lookup.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "bench/bench_stats.h"
#include "common/utils/logger/log.h"
#include "nwu-vici/app/ike_cmd.h"
#include "nwu-vici/app/testing/scripted_daemon.h"
#include "nwu-vici/app/session.h"
#include "platform/process.h"
#include "tools/charon/charon_peer.h"

namespace {

constexpr int kSAs = 10000;

vici::testing::Daemon& Listing() {
  static auto* d = [] {
    logger::SetLevel(logger::ErrorLevel);
    std::vector<vici::Message> sas;
    for (int i = 1; i <= kSAs; ++i) {
      vici::Message sa;
      sa.Set("uniqueid", std::to_string(i));
      sa.Set("version", "2");
      sa.Set("state", "ESTABLISHED");
      sa.Set("local-host", "10.0.0.1");
      sa.Set("remote-host", "10.0.0.2");
      sa.Set("remote-eap-id", "ue" + std::to_string(i) + "@corvanta.test");
      vici::Message ev;
      ev.Set("taledge", vici::Value(sa));
      sas.push_back(std::move(ev));
    }
    auto raw = std::make_shared<const std::string>(
        vici::testing::Daemon::Encode(vici::testing::Daemon::Answer{sas, vici::Message{}, nullptr}, "list-sa"));
    return new vici::testing::Daemon([raw](const std::string&, const vici::Message&) {
      return vici::testing::Daemon::Answer{{}, vici::Message{}, raw};
    });
  }();
  return *d;
}

template <typename F>
void Timed(benchmark::State& state, F body) {
  std::vector<double> us;
  if (!benchstats::TimeEach(state, "lookup failed", body, us)) return;
  state.counters["sas"] = kSAs;
  state.counters["result_cap"] = static_cast<double>(vici::MaxQueuedEvents());
  benchstats::LatencyCounters(state, us);
}

void BM_GetIKESANameMatchLast(benchmark::State& state) {
  vici::VICIIKECmd cmd;
  cmd.ViciUri = Listing().Uri();
  Timed(state, [&] {
    std::string name;
    return cmd.GetIKESAName(kSAs, name) && name == "taledge";
  });
}
BENCHMARK(BM_GetIKESANameMatchLast)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GetIKESANameNoMatch(benchmark::State& state) {
  vici::VICIIKECmd cmd;
  cmd.ViciUri = Listing().Uri();
  Timed(state, [&] {
    std::string name;
    auto s = cmd.GetIKESAName(kSAs + 1, name);
    return !s && s.error().Text() == "IKE-SA with ID 10001 not found";
  });
}
BENCHMARK(BM_GetIKESANameNoMatch)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SwanctlListSas(benchmark::State& state) {
  if (!charon::Available()) {
    state.SkipWithError("swanctl not available");
    return;
  }
  std::string uri = Listing().Uri();
  Timed(state, [&] {
    platform::RunOptions o;
    o.timeout = std::chrono::seconds(60);
    auto r = platform::Run(charon::kSwanctl, {"--list-sas", "--uri", uri}, o);
    return r && r->exit_code == 0;
  });
}
BENCHMARK(BM_SwanctlListSas)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
