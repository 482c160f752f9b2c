// The router client's SendMessage on loopback with mutual TLS: a router
// server of the test PKI's "n3iwf-sess" answers every bi request; the client
// ("n3iwf-ike") sends with the connection cache off (a connection per send)
// and on (one kept connection). Each run reports p50 and p99 in
// microseconds and requests/s; the last benchmark gives the ratios off/on of
// the two runs.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <vector>

#include "talmw/msgrouter/client.h"
#include "talmw/msgrouter/testing/routertest.h"

namespace {

struct World {
  routertest::Pki pki;
  routertest::Inbox inbox;
  std::unique_ptr<routertest::RunningServer> srv;
  World() {
    msgrouter::Options o;
    o.Tls = pki.Tls("n3iwf-sess");
    msgrouter::StreamRsp answer;
    answer.set_status(msgrouter::Ok);
    srv = std::make_unique<routertest::RunningServer>(o, [answer](msgrouter::Message m) {
      if (m.BiStream) msgrouter::SendRespOnBiStream(m.BiStream, answer);
      return base::Status();
    });
  }
};

// Stopped (its server shut down and joined) when the process ends, before
// the statics its tasks use go.
World& TheWorld() {
  static World w;
  return w;
}

struct Figures {
  double p50 = 0, p99 = 0, rps = 0;
};
std::map<bool, Figures>& Results() {
  static std::map<bool, Figures> r;
  return r;
}

void BM_SendMessage(benchmark::State& state) {
  const bool cached = state.range(0) != 0;
  msgrouter::SetWithCache(cached);
  World& w = TheWorld();
  msgrouter::Client c;
  c.Tls = w.pki.Tls("n3iwf-ike");
  c.LBAddress = "127.0.0.1";
  c.SvcPortLBMap = std::map<std::string, std::string>{{"n3iwf-sess", ":" + std::to_string(w.srv->port())}};
  auto req = routertest::Req("n3iwf-ike", "n3iwf-sess", msgrouter::BiStreamReq);
  std::vector<double> us;
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto r = c.SendMessage(req);
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    if (!r) {
      state.SkipWithError(r.error().Text().c_str());
      break;
    }
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  c.Close();
  msgrouter::SetWithCache(false);
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  Figures f{us[us.size() / 2], us[std::min(us.size() - 1, us.size() * 99 / 100)], us.size() / secs};
  Results()[cached] = f;
  state.counters["p50_us"] = f.p50;
  state.counters["p99_us"] = f.p99;
  state.counters["req_per_s"] = f.rps;
}
BENCHMARK(BM_SendMessage)->ArgName("cache")->Arg(0)->Arg(1)->Iterations(300)->Unit(benchmark::kMicrosecond);

// Cache off over cache on, from the two runs above.
void BM_SendMessageCacheOffOverOn(benchmark::State& state) {
  for (auto _ : state) {
  }
  auto& r = Results();
  if (!r.count(false) || !r.count(true)) {
    state.SkipWithError("the runs with the cache off and on did not both run");
    return;
  }
  state.counters["p50_off_on"] = r[false].p50 / r[true].p50;
  state.counters["p99_off_on"] = r[false].p99 / r[true].p99;
  state.counters["req_per_s_off_on"] = r[false].rps / r[true].rps;
}
BENCHMARK(BM_SendMessageCacheOffOverOn)->Iterations(1);

}  // namespace
