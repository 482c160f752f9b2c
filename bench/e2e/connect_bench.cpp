// Connect and disconnect as a user meets them, at the real pace (time scale
// 1): talue in the edge simulator's world (the end-to-end harness), a client
// that speaks as the window does.
//
// - connect: Connect sent to "SessionConnected"; the road holds fixed waits
//   of 1 s before the IKE initiate, 1 s after the EAP exchange's completion
//   and PDUEST_WAIT_TIMER before the PDU session request
//   ("connect_fixed_waits_s", printed beside the median; "connect_ratio" is
//   the median over them). The peer's figure of the same cycles is those
//   waits plus the simulator's own time ("connect_sim_ms": in its transcript,
//   every stretch that ends in a step of the simulator, see SimSeconds):
//   "connect_peer_s", "connect_peer_ratio", and what is left for the service
//   and the IKE daemons ("connect_own_ms", the median of each cycle's rest),
//   and where that rest went ("own_before_ike_ms", "own_eap_ms",
//   "own_before_tcp_ms", "own_registration_ms", "own_before_pdu_ms",
//   "own_tunnel_ms": see ConnectTimeline);
// - disconnect: Disconnect sent to "SessionDisconnected"; the road holds
//   DEREG_WAIT_TIMER before the Deregistration Request and 10 s after the
//   Deregistration Accept ("disconnect_fixed_waits_s");
//   median and p99 of each over a few cycles (CONNECT_BENCH_CYCLES, default
//   5: with so few the p99 is the slowest cycle);
// - talclient.conf writes per connect and disconnect cycle (inotify on the
//   conf folder: each atomic replacement, each write in place);
// - the service process's CPU time and resident memory (/proc) over one
//   minute of connected idle (CONNECT_BENCH_IDLE_SECONDS, default 60).
//
// BM_IdleConnected: one connect, then the service idle and connected: its CPU
// share over the first minute after SessionConnected and over minutes 5 to 8
// (IDLE_BENCH_LATE_FROM_S / IDLE_BENCH_LATE_TO_S, default 300 / 480), its
// thread count, RSS and PSS at each window's end, and the manager's RSS and
// PSS beside them.
//
// Needs root (network namespaces, TUN devices) and charon-systemd; about
// three minutes with the defaults (the idle benchmark eight more).
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/bench_stats.h"
#include "common/base/clock.h"
#include "common/utils/logger/log.h"
#include "platform/process.h"
#include "tools/e2e/harness.h"

namespace {

using benchstats::EnvInt;
using benchstats::Quantile;

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Counts the writes of one file in a folder: an atomic replacement (a
// rename onto the name) or a write in place closed.
class WriteCounter {
 public:
  WriteCounter(const std::string& dir, std::string name) : name_(std::move(name)) {
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ >= 0) ::inotify_add_watch(fd_, dir.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE);
    reader_ = std::thread([this] { Read(); });
  }
  ~WriteCounter() {
    stop_ = true;
    reader_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  int Count() const { return count_.load(); }
  bool Ok() const { return fd_ >= 0; }

 private:
  void Read() {
    alignas(inotify_event) char buf[4096];
    while (!stop_) {
      const ssize_t n = fd_ >= 0 ? ::read(fd_, buf, sizeof buf) : -1;
      if (n <= 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      for (ssize_t off = 0; off < n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
        if (ev->len > 0 && name_ == ev->name) ++count_;
        off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      }
    }
  }
  std::string name_;
  int fd_ = -1;
  std::atomic<int> count_{0};
  std::atomic<bool> stop_{false};
  std::thread reader_;
};

// The simulator's own time in its transcript from entry `from` on: every
// stretch that ends in an entry toward the service, whatever came before it:
// from a message of the service to the simulator's answer (its checks, its
// side of EAP-TLS, its NAS work), and from one of its own entries to its next
// (the steps its world takes in the IKE daemon's stead after a message, such
// as the VICI events of an established SA). The stretches that end in an
// entry from the service are the service's (with the IKE daemon's).
double SimSeconds(const std::vector<edgesim::Entry>& es, std::size_t from) {
  double s = 0;
  for (std::size_t i = from + 1; i < es.size(); ++i) {
    if (es[i].dir == edgesim::Dir::ToUe) s += std::chrono::duration<double>(es[i].at - es[i - 1].at).count();
  }
  return s;
}

// Where one connect's time above the fixed waits went, read off the
// simulator's transcript (its clock is the machine's, as is the benchmark's
// `sent` and `connected`):
// - before the IKE start: Connect sent to the IKE_SA_INIT seen at the edge,
//   less the first wait (the service's start of the connect, the VICI
//   initiate and the IKE daemon's first message);
// - EAP: the UE side's turns of the EAP-5G exchange (each stretch of the
//   transcript that ends in a message of the UE, the UDP hops with them);
// - before TCP: the simulator's last step of the EAP exchange (its world's
//   VICI event of the established SA) to the NAS connection over TCP, less
//   the second wait;
// - registration: the UE side's turns from the TCP connection on to the
//   Registration Complete;
// - before the PDU request: the Registration Complete to the PDU Session
//   Establishment Request, less the PDU wait;
// - tunnel: the PDU Session Establishment Accept sent to "SessionConnected"
//   at the client (the tunnel's set-up and the event's way to the window).
// With the simulator's own time these make up nearly all of the connect
// less the waits (each part is a median over the cycles on its own).
struct Timeline {
  double preIke = 0, eap = 0, preTcp = 0, registration = 0, prePdu = 0, tunnel = 0;
  bool ok = false;
};

Timeline ConnectTimeline(const std::vector<edgesim::Entry>& es, std::size_t from, base::TimePoint sent,
                         base::TimePoint connected, double firstWait, double secondWait, double pduWait) {
  using edgesim::Dir;
  auto sec = [](base::TimePoint a, base::TimePoint b) { return std::chrono::duration<double>(b - a).count(); };
  auto find = [&](std::size_t start, auto pred) {
    for (std::size_t i = start; i < es.size(); ++i)
      if (pred(es[i])) return i;
    return es.size();
  };
  // The UE side's turns in (a, b]: each stretch that ends in an entry from
  // the UE (the rest is the simulator's, see SimSeconds).
  auto ueTurns = [&](std::size_t a, std::size_t b) {
    double s = 0;
    for (std::size_t i = a + 1; i <= b && i < es.size(); ++i)
      if (es[i].dir == Dir::FromUe) s += sec(es[i - 1].at, es[i].at);
    return s;
  };
  Timeline t;
  const std::size_t trig = find(from, [](const edgesim::Entry& e) { return e.step == "trigger"; });
  const std::size_t tcp = find(trig, [](const edgesim::Entry& e) { return e.step == "connect" && e.dir == Dir::FromUe; });
  if (trig >= es.size() || tcp >= es.size()) return t;
  std::size_t done = trig;  // the simulator's last entry toward the UE before TCP
  for (std::size_t i = trig; i < tcp; ++i)
    if (es[i].dir == Dir::ToUe) done = i;
  const std::size_t pduReq = find(tcp, [](const edgesim::Entry& e) { return e.step == "pdu" && e.dir == Dir::FromUe; });
  if (pduReq >= es.size()) return t;
  std::size_t regDone = tcp;  // the Registration Complete: the UE's last message before the PDU wait
  for (std::size_t i = tcp; i < pduReq; ++i)
    if (es[i].dir == Dir::FromUe && es[i].channel == "tcp") regDone = i;
  const std::size_t accept = find(pduReq, [](const edgesim::Entry& e) { return e.dir == Dir::ToUe; });
  if (accept >= es.size()) return t;
  t.preIke = sec(sent, es[trig].at) - firstWait;
  t.eap = ueTurns(trig, done);
  t.preTcp = sec(es[done].at, es[tcp].at) - secondWait;
  t.registration = ueTurns(tcp, regDone);
  t.prePdu = sec(es[regDone].at, es[pduReq].at) - pduWait;
  t.tunnel = sec(es[accept].at, connected);
  t.ok = true;
  return t;
}

// utime + stime of a process, in seconds.
double CpuSeconds(int pid) {
  const auto st = platform::ReadProcStat(pid);
  if (!st) return 0;
  return static_cast<double>(st->utime + st->stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// VmRSS of a process, in MiB.
double RssMiB(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

// A "Name:  value" field of /proc/<pid>/<file> as a number (kB fields in
// kB); -1 when absent.
double ProcField(int pid, const std::string& file, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
  for (std::string line; std::getline(in, line);)
    if (line.rfind(name + ":", 0) == 0) return std::stod(line.substr(name.size() + 1));
  return -1;
}

// Waits until GetStatus reports `state`.
bool WaitState(e2e::Harness& h, const std::string& state) {
  return e2e::Eventually(
      [&] {
        auto s = h.Status();
        return s && s->value("State", "") == state;
      },
      std::chrono::seconds(60));
}

// The world at the real pace with the service configured and its services
// ready; none, the benchmark skipped with the reason, when it does not get there.
std::unique_ptr<e2e::Harness> StartReady(benchmark::State& state) {
  e2e::Options opts;
  opts.timeScale = 1;
  auto h = e2e::Harness::Start(opts);
  if (!h) {
    state.SkipWithError(("harness: " + h.error().Text()).c_str());
    return nullptr;
  }
  if (auto r = (*h)->InitAndConfig(); !r) {
    state.SkipWithError(r.error().Text().c_str());
    return nullptr;
  }
  if (auto r = (*h)->WaitServicesReady(); !r) {
    state.SkipWithError(r.error().Text().c_str());
    return nullptr;
  }
  return std::move(*h);
}

void BM_ConnectDisconnectAtScale1(benchmark::State& state) {
  logger::SetLevel(logger::ErrorLevel);
  const int cycles = EnvInt("CONNECT_BENCH_CYCLES", 5);
  const int idleSeconds = EnvInt("CONNECT_BENCH_IDLE_SECONDS", 60);
  for (auto _ : state) {
    auto h = StartReady(state);
    if (!h) return;
    auto& H = *h;

    WriteCounter writes(H.DataDir() + "/conf", "talclient.conf");
    std::vector<double> connect, disconnect, sim, own;
    std::vector<double> preIke, eap, preTcp, registration, prePdu, tunnel;
    int cycleWrites = 0;
    const double pduWait = EnvInt("PDUEST_WAIT_TIMER", 1);
    const double deregWait = EnvInt("DEREG_WAIT_TIMER", 1);
    // 1 s before the IKE initiate, 1 s after the EAP completion, then the PDU wait.
    const double connectWaits = 1 + 1 + pduWait;
    for (int i = 0; i < cycles; ++i) {
      const int before = writes.Count();
      auto mark = H.Ui().Mark();
      const std::size_t recorded = H.Sim().Record().Entries().size();
      auto t0 = Clock::now();
      const base::TimePoint sent = base::Now();
      if (auto a = H.Ui().Send("Connect"); !a) return state.SkipWithError(a.error().Text().c_str());
      if (!H.Ui().WaitEvent("SessionConnected", 200, mark, std::chrono::seconds(120)))
        return state.SkipWithError(("no SessionConnected: " + H.Ui().EventText(mark)).c_str());
      connect.push_back(Seconds(Clock::now() - t0));
      const base::TimePoint connected = base::Now();
      const auto entries = H.Sim().Record().Entries();
      sim.push_back(SimSeconds(entries, recorded));
      own.push_back(connect.back() - connectWaits - sim.back());
      if (auto tl = ConnectTimeline(entries, recorded, sent, connected, 1, 1, pduWait); tl.ok) {
        preIke.push_back(tl.preIke);
        eap.push_back(tl.eap);
        preTcp.push_back(tl.preTcp);
        registration.push_back(tl.registration);
        prePdu.push_back(tl.prePdu);
        tunnel.push_back(tl.tunnel);
      }

      mark = H.Ui().Mark();
      t0 = Clock::now();
      if (auto a = H.Ui().Send("Disconnect"); !a) return state.SkipWithError(a.error().Text().c_str());
      if (!H.Ui().WaitEvent("SessionDisconnected", 200, mark, std::chrono::seconds(120)))
        return state.SkipWithError(("no SessionDisconnected: " + H.Ui().EventText(mark)).c_str());
      disconnect.push_back(Seconds(Clock::now() - t0));
      // The session's clean-up follows the event; the next Connect waits
      // for the state the window would see.
      if (!WaitState(H, "SessionDisconnected")) return state.SkipWithError("never back to SessionDisconnected");
      cycleWrites += writes.Count() - before;
    }

    // One minute of connected idle.
    auto ev = H.ConnectAsUser();
    if (!ev) return state.SkipWithError(ev.error().Text().c_str());
    const int pid = H.ServicePid();
    if (pid <= 0) return state.SkipWithError("no service process");
    std::this_thread::sleep_for(std::chrono::seconds(2));  // the connect's own tasks settle
    const double cpu0 = CpuSeconds(pid);
    const double rss0 = RssMiB(pid);
    double rssMax = rss0;
    const auto i0 = Clock::now();
    while (Clock::now() - i0 < std::chrono::seconds(idleSeconds)) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      rssMax = std::max(rssMax, RssMiB(pid));
    }
    const double idle = Seconds(Clock::now() - i0);
    const double cpu = CpuSeconds(pid) - cpu0;
    const double rss1 = RssMiB(pid);

    state.counters["cycles"] = cycles;
    state.counters["connect_median_s"] = Quantile(connect, 0.5);
    state.counters["connect_p99_s"] = Quantile(connect, 0.99);
    state.counters["connect_fixed_waits_s"] = connectWaits;
    state.counters["connect_ratio"] = Quantile(connect, 0.5) / connectWaits;
    state.counters["connect_sim_ms"] = 1000 * Quantile(sim, 0.5);
    state.counters["connect_peer_s"] = connectWaits + Quantile(sim, 0.5);
    state.counters["connect_peer_ratio"] = Quantile(connect, 0.5) / (connectWaits + Quantile(sim, 0.5));
    state.counters["connect_own_ms"] = 1000 * Quantile(own, 0.5);
    // The timeline of the connect's own time (medians over the cycles).
    if (!preIke.empty()) {
      state.counters["own_before_ike_ms"] = 1000 * Quantile(preIke, 0.5);
      state.counters["own_eap_ms"] = 1000 * Quantile(eap, 0.5);
      state.counters["own_before_tcp_ms"] = 1000 * Quantile(preTcp, 0.5);
      state.counters["own_registration_ms"] = 1000 * Quantile(registration, 0.5);
      state.counters["own_before_pdu_ms"] = 1000 * Quantile(prePdu, 0.5);
      state.counters["own_tunnel_ms"] = 1000 * Quantile(tunnel, 0.5);
    }
    state.counters["disconnect_median_s"] = Quantile(disconnect, 0.5);
    state.counters["disconnect_p99_s"] = Quantile(disconnect, 0.99);
    state.counters["disconnect_fixed_waits_s"] = deregWait + 10;
    state.counters["disconnect_ratio"] = Quantile(disconnect, 0.5) / (deregWait + 10);
    state.counters["conf_writes_per_cycle"] = writes.Ok() ? static_cast<double>(cycleWrites) / cycles : -1;
    state.counters["idle_s"] = idle;
    state.counters["idle_cpu_s"] = cpu;
    state.counters["idle_cpu_share"] = idle > 0 ? cpu / idle : 0;
    state.counters["idle_rss_start_MiB"] = rss0;
    state.counters["idle_rss_max_MiB"] = rssMax;
    state.counters["idle_rss_end_MiB"] = rss1;
  }
}
BENCHMARK(BM_ConnectDisconnectAtScale1)->Iterations(1)->Unit(benchmark::kSecond);

void BM_IdleConnected(benchmark::State& state) {
  logger::SetLevel(logger::ErrorLevel);
  const int lateFrom = EnvInt("IDLE_BENCH_LATE_FROM_S", 300);
  const int lateTo = EnvInt("IDLE_BENCH_LATE_TO_S", 480);
  for (auto _ : state) {
    auto h = StartReady(state);
    if (!h) return;
    auto& H = *h;
    const int pid = H.ServicePid();
    const int mgr = H.ManagerPid();
    if (pid <= 0) return state.SkipWithError("no service process");
    const double threadsBefore = ProcField(pid, "status", "Threads");
    auto ev = H.ConnectAsUser();
    if (!ev) return state.SkipWithError(ev.error().Text().c_str());
    const auto t0 = Clock::now();
    const double cpu0 = CpuSeconds(pid);
    auto waitUntil = [&](int s) {
      while (Clock::now() - t0 < std::chrono::seconds(s)) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    };
    waitUntil(60);
    const double cpu1 = CpuSeconds(pid);
    const double threads1 = ProcField(pid, "status", "Threads");
    waitUntil(lateFrom);
    const double cpu5 = CpuSeconds(pid);
    waitUntil(lateTo);
    const double cpu8 = CpuSeconds(pid);
    state.counters["threads_before_connect"] = threadsBefore;
    state.counters["threads_min1"] = threads1;
    state.counters["threads_end"] = ProcField(pid, "status", "Threads");
    state.counters["cpu_share_min1_pct"] = 100 * (cpu1 - cpu0) / 60;
    state.counters["cpu_share_late_pct"] = 100 * (cpu8 - cpu5) / std::max(1, lateTo - lateFrom);
    state.counters["rss_MiB"] = ProcField(pid, "status", "VmRSS") / 1024;
    state.counters["pss_MiB"] = ProcField(pid, "smaps_rollup", "Pss") / 1024;
    // What the service holds of its own: pages no other process maps (its
    // heap and stacks, written pages of libraries) and its anonymous memory.
    state.counters["private_MiB"] =
        (ProcField(pid, "smaps_rollup", "Private_Clean") + ProcField(pid, "smaps_rollup", "Private_Dirty")) / 1024;
    state.counters["anon_MiB"] = ProcField(pid, "smaps_rollup", "Anonymous") / 1024;
    state.counters["manager_rss_MiB"] = mgr > 0 ? ProcField(mgr, "status", "VmRSS") / 1024 : -1;
    state.counters["manager_pss_MiB"] = mgr > 0 ? ProcField(mgr, "smaps_rollup", "Pss") / 1024 : -1;
    auto st = H.Status();
    state.counters["still_connected"] = st && st->value("State", "") == "SessionConnected";
  }
}
BENCHMARK(BM_IdleConnected)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
