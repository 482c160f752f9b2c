// Registration start to PDU-ESTABLISHED of the UE client against the edge
// simulator in its test world: charon in the ue namespace behind the VICI
// pass-through, the real tunnel on two TUNs there, NAS over TCP to the edge
// namespace. Two forms, each ROAD_BENCH_RUNS runs (default 10), median and
// p99 (with so few runs the p99 is the slowest):
//
// - BM_RoadWithCharonTrigger: Connect as the service core does; the road
//   starts when charon's IKE_SA_INIT reaches the edge address;
// - BM_RoadOnCommand: the client is REGISTERING, then the simulator's road
//   is started by a call (no IKE exchange in the path).
//
// The process clock returns at once from every pause and counts the time
// skipped, so that each run splits into
//   pauses_s  the fixed pauses skipped (1 s before the initiation with the
//             trigger, 1 s after the EAP completion, PDUEST_WAIT_TIMER);
//   crypto_s  the client's own MILENAGE or EAP-TLS handshake, key
//             derivations and NAS protection (its timed sections);
//   peer_s    the rest of the real time: waiting for the simulator, charon
//             and the world, with the client's other work;
//   total_s   crypto + peer + pauses, as a user meets it;
// and the timeline (the median of each leg): t1_ms the real time from the
// start to the first pause (with the trigger: the access report and the
// ending of former SAs, which run inside the first second), w1_ms that
// pause's length, t2_ms from it to the next pause (the IKE and EAP-5G
// exchange), and so on; the last t leg ends at PDU-ESTABLISHED.
// The last leg splits at three of the client's own lines (its default
// level, error, is on, its lines kept in memory with the time each came):
//   t4_pdu_ms     the last pause to the PDU accept's address line (the PDU
//                 session request and its accept, NAS over TCP);
//   t4_accept_ms  from there to "Invoking NewTalVPN";
//   t4_vpn_ms     from there to "Starting Win VPN connection" (the edge
//                 host from list-sas and the tunnel's set-up);
//   t4_end_ms     from there to PDU-ESTABLISHED.
// ROAD_BENCH_TRACE=<file> writes the last run's lines with their offsets
// from the start (ms); ROAD_BENCH_LOGLEVEL=<0..6> sets the level (default 2).
// ROAD_BENCH_SCENARIO picks the simulator's scenario (default register-aka).
// Needs root (namespaces, TUN) and charon-systemd; each run makes its world
// anew (a few seconds, not timed): a few minutes with the defaults.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/bench_stats.h"
#include "common/base/clock.h"
#include "common/utils/logger/log.h"
#include "ueapp/app/crypto_time.h"
#include "ueapp/app/testing/road_world.h"

namespace {

using benchstats::EnvInt;
using benchstats::Quantile;

using app::testing::RoadOptions;
using app::testing::RoadWorld;

// Real time, except that a pause returns at once; each pause is listed with
// the time it began.
class SkippingClock final : public base::Clock {
 public:
  base::TimePoint Now() override { return real_.Now(); }
  void Sleep(base::Duration d) override {
    const auto at = real_.Now();
    std::lock_guard l(mu_);
    pauses_.push_back({at, d});
  }
  uint64_t Schedule(base::Duration d, std::function<void()> fn) override { return real_.Schedule(d, std::move(fn)); }
  bool Cancel(uint64_t id) override { return real_.Cancel(id); }
  // The pauses that began in [from, to).
  base::Duration Skipped(base::TimePoint from, base::TimePoint to) {
    std::lock_guard l(mu_);
    base::Duration sum{};
    for (const auto& p : pauses_)
      if (p.at >= from && p.at < to) sum += p.d;
    return sum;
  }
  struct Pause {
    base::TimePoint at;
    base::Duration d;
  };
  // The pauses that began in [from, to), in the order they began.
  std::vector<Pause> Pauses(base::TimePoint from, base::TimePoint to) {
    std::lock_guard l(mu_);
    std::vector<Pause> out;
    for (const auto& p : pauses_)
      if (p.at >= from && p.at < to && p.d > base::Duration::zero()) out.push_back(p);
    std::sort(out.begin(), out.end(), [](const Pause& a, const Pause& b) { return a.at < b.at; });
    return out;
  }

 private:
  base::RealClock real_;
  std::mutex mu_;
  std::vector<Pause> pauses_;
};

std::string EnvText(const char* name, const char* def) {
  const char* v = std::getenv(name);
  return v && *v ? v : def;
}

double Seconds(base::Duration d) { return std::chrono::duration<double>(d).count(); }

// The client's log lines in memory, each with the real time it came.
class TimedLines final : public logger::Output {
 public:
  void Write(std::string_view line) override {
    const base::TimePoint at = std::chrono::time_point_cast<base::Duration>(std::chrono::system_clock::now());
    std::lock_guard l(mu_);
    lines_.push_back({at, std::string(line)});
  }
  void Clear() {
    std::lock_guard l(mu_);
    lines_.clear();
  }
  // The time of the first line after `from` holding `text`; nullopt when none.
  std::optional<base::TimePoint> First(std::string_view text, base::TimePoint from) {
    std::lock_guard l(mu_);
    for (const auto& [at, line] : lines_)
      if (at >= from && line.find(text) != std::string::npos) return at;
    return std::nullopt;
  }
  void Write(const std::string& file, base::TimePoint t0) {
    std::lock_guard l(mu_);
    std::ofstream out(file);
    for (const auto& [at, line] : lines_) out << fmt::format("{:10.3f} ", Seconds(at - t0) * 1e3) << line;
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<base::TimePoint, std::string>> lines_;
};

// The timeline of a run: the real time from the start to the first pause,
// between two pauses and from the last pause to PDU-ESTABLISHED (ms), and the
// length of each pause (ms); at most kLegs pauses.
constexpr int kLegs = 3;
struct Sample {
  double total, crypto, pauses, peer;
  double leg[kLegs + 1] = {};    // before pause 1, pause 1 to pause 2, ..., after the last
  double pause[kLegs] = {};      // each pause's length
  double last[4] = {};           // the last leg's parts (see the top)
};

// Where the last leg splits, in order.
constexpr const char* kLastLegMarks[] = {"UE_LOG: UE IP ADDR Allocated by SMF", "Invoking NewTalVPN",
                                         "Starting Win VPN connection"};

// One road from the start to PDU-ESTABLISHED; an error text when it did not
// get there.
std::string OneRun(bool trigger, const std::shared_ptr<SkippingClock>& clock, const std::shared_ptr<TimedLines>& lines,
                   Sample& out) {
  RoadWorld w(clock);
  RoadOptions o;
  o.scenario = EnvText("ROAD_BENCH_SCENARIO", "register-aka");
  o.trigger = trigger;
  if (!w.Open(o)) return "the world did not open";
  w.InUe([&] { w.PrepareConnect(); });
  lines->Clear();
  const auto crypto0 = app::cryptotime::Total();
  base::TimePoint t0;
  if (trigger) {
    t0 = clock->Now();
    w.GoUe([srv = w.srv] { srv->StartRegisterSessionWithIKE(); });
  } else {
    w.InUe([&] { w.srv->StartRegisterSessionWithIKE(); });
    if (w.State() != app::REGISTERING) return "not REGISTERING after the start";
    t0 = clock->Now();
    if (!w.edge->Sim().Start(0x0123456789abcdefull)) return "the simulator did not start";
  }
  if (!w.WaitEvents(1, std::chrono::seconds(60))) return "no event\n" + w.edge->Sim().Record().Summary();
  const auto ev = w.Events()[0];
  if (ev.Code != 200) return "first event: " + RoadWorld::Show(ev);
  const auto crypto = app::cryptotime::Total() - crypto0;
  auto sess = w.Sess();
  if (!sess) return "no session";
  const base::TimePoint end{std::chrono::nanoseconds(sess->GetPduEstTime())};
  if (end <= t0) return "no establishment time";
  const base::Duration elapsed = end - t0;
  const base::Duration pauses = clock->Skipped(t0, end);
  out.crypto = Seconds(crypto);
  out.pauses = Seconds(pauses);
  out.peer = Seconds(elapsed - crypto);
  out.total = Seconds(elapsed + pauses);
  // The timeline: legs of real time around the pauses.
  const auto list = clock->Pauses(t0, end);
  base::TimePoint at = t0;
  int i = 0;
  for (; i < kLegs && i < static_cast<int>(list.size()); ++i) {
    out.leg[i] = Seconds(list[static_cast<std::size_t>(i)].at - at) * 1e3;
    out.pause[i] = Seconds(list[static_cast<std::size_t>(i)].d) * 1e3;
    at = list[static_cast<std::size_t>(i)].at;
  }
  out.leg[i] = Seconds(end - at) * 1e3;
  base::TimePoint from = at;
  for (int k = 0; k < 3; ++k) {
    auto mark = lines->First(kLastLegMarks[k], from);
    if (!mark || *mark > end) return std::string("no line \"") + kLastLegMarks[k] + "\" in the last leg";
    out.last[k] = Seconds(*mark - from) * 1e3;
    from = *mark;
  }
  out.last[3] = Seconds(end - from) * 1e3;
  if (const char* f = std::getenv("ROAD_BENCH_TRACE"); f && *f) lines->Write(f, t0);
  return "";
}

void Road(benchmark::State& state, bool trigger) {
  auto lines = std::make_shared<TimedLines>();
  auto former = logger::SetOutput(lines);
  logger::SetLevel(static_cast<uint32_t>(EnvInt("ROAD_BENCH_LOGLEVEL", logger::ErrorLevel)));
  const int runs = EnvInt("ROAD_BENCH_RUNS", 10);
  auto clock = std::make_shared<SkippingClock>();
  for (auto _ : state) {
    std::vector<double> total, crypto, pauses, peer;
    std::vector<double> leg[kLegs + 1], pause[kLegs], last[4];
    for (int i = 0; i < runs; ++i) {
      Sample s{};
      if (auto err = OneRun(trigger, clock, lines, s); !err.empty()) {
        base::SetClock(nullptr);
        logger::SetOutput(former);
        return state.SkipWithError(("run " + std::to_string(i + 1) + ": " + err).c_str());
      }
      total.push_back(s.total);
      crypto.push_back(s.crypto);
      pauses.push_back(s.pauses);
      peer.push_back(s.peer);
      for (int k = 0; k <= kLegs; ++k) leg[k].push_back(s.leg[k]);
      for (int k = 0; k < kLegs; ++k) pause[k].push_back(s.pause[k]);
      for (int k = 0; k < 4; ++k) last[k].push_back(s.last[k]);
    }
    state.counters["runs"] = runs;
    for (auto [name, v] : {std::pair{"total", &total}, {"crypto", &crypto}, {"pauses", &pauses}, {"peer", &peer}}) {
      state.counters[std::string(name) + "_median_s"] = Quantile(*v, 0.5);
      state.counters[std::string(name) + "_p99_s"] = Quantile(*v, 0.99);
    }
    // The timeline (medians, ms): t1 = start to pause 1, w1 = pause 1's
    // length, t2 = pause 1 to pause 2, ...; tN the last leg to
    // PDU-ESTABLISHED. The client's own time above the pauses is the sum of
    // the t legs (crypto and the peer's share included).
    for (int k = 0; k <= kLegs; ++k) state.counters["t" + std::to_string(k + 1) + "_ms"] = Quantile(leg[k], 0.5);
    for (int k = 0; k < kLegs; ++k) state.counters["w" + std::to_string(k + 1) + "_ms"] = Quantile(pause[k], 0.5);
    const char* parts[] = {"t4_pdu_ms", "t4_accept_ms", "t4_vpn_ms", "t4_end_ms"};
    for (int k = 0; k < 4; ++k) state.counters[parts[k]] = Quantile(last[k], 0.5);
  }
  base::SetClock(nullptr);
  logger::SetOutput(former);
}

void BM_RoadWithCharonTrigger(benchmark::State& state) { Road(state, true); }
void BM_RoadOnCommand(benchmark::State& state) { Road(state, false); }

BENCHMARK(BM_RoadWithCharonTrigger)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_RoadOnCommand)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
