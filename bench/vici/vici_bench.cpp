// Round trip of a VICI command against a real charon: through Commander (a
// session of its own per command, as the service runs them), over one open
// session, and by running `swanctl --version --daemon` for comparison.
// Each benchmark reports the median and the 99th percentile of its runs.
//
// BM_EventBurstResidentMemory: a local server answers list-sas with a burst
// of 100,000 list-sa events; the client's resident memory stays bounded by
// the event cap (the command fails at the cap and the session closes),
// reported beside the same burst with a cap above the burst.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_stats.h"
#include "nwu-vici/app/commander.h"
#include "nwu-vici/app/testing/fake_vici_server.h"
#include "nwu-vici/app/records.h"
#include "nwu-vici/app/session.h"
#include "platform/process.h"
#include "tools/charon/charon_peer.h"
#include "tools/testpeers/procstatus.h"

// Sanitizer builds: freed memory goes back to the allocator at once, so the
// resident figures show what the client holds, not the quarantine.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=0"; }

namespace {

charon::Peer* Daemon() {
  static std::unique_ptr<charon::Peer> peer = [] {
    auto p = charon::Available() ? charon::Peer::Start({}) : nullptr;
    if (p) vici::SetViciUri(p->Uri());
    return p;
  }();
  return peer.get();
}

template <typename F>
void Timed(benchmark::State& state, F body) {
  if (!Daemon()) {
    state.SkipWithError("charon not available");
    return;
  }
  std::vector<double> us;
  if (benchstats::TimeEach(state, "command failed", body, us)) benchstats::LatencyCounters(state, us);
}

void BM_CommanderVersion(benchmark::State& state) {
  Timed(state, [] { return vici::NewViciCommand(vici::CmdVersion).Do().has_value(); });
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

// The same exchange over one open session by a bare reader that does not ask
// for quick ACKs: what a command costs without that socket option.
void BM_OpenSessionVersionNoQuickAck(benchmark::State& state) {
  asio::io_context io;
  asio::ip::tcp::socket sock(io);
  if (Daemon()) {
    asio::error_code ec;
    sock.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(Daemon()->ViciPort())}, ec);
  }
  const auto req = vici::EncodePacket(vici::Packet{vici::kCmdRequest, "version", {}});
  Timed(state, [&] {
    asio::error_code ec;
    asio::write(sock, asio::buffer(*req), ec);
    unsigned char len[4];
    asio::read(sock, asio::buffer(len), ec);
    if (ec) return false;
    std::string body((std::size_t{len[0]} << 24) | (len[1] << 16) | (len[2] << 8) | len[3], '\0');
    asio::read(sock, asio::buffer(body), ec);
    return !ec && vici::DecodePacket(body).has_value();
  });
}
BENCHMARK(BM_OpenSessionVersionNoQuickAck)->Iterations(100)->Unit(benchmark::kMicrosecond);

void BM_SwanctlVersion(benchmark::State& state) {
  Timed(state, [] {
    auto r = platform::Run(charon::kSwanctl, {"--version", "--daemon", "--uri", Daemon()->Uri()});
    return r && r->exit_code == 0;
  });
}
BENCHMARK(BM_SwanctlVersion)->Iterations(100)->Unit(benchmark::kMicrosecond);

// Resident memory figures of this process from /proc, in MiB.
double ProcStatusMiB(const std::string& field) { return testpeers::ProcStatus(field) / 1024.0; }

void BM_EventBurstResidentMemory(benchmark::State& state) {
  constexpr int kBurst = 100000;
  const auto cap = static_cast<std::size_t>(state.range(0));
  vici::Message sa;
  sa.Set("uniqueid", "1").Set("version", "2").Set("state", "ESTABLISHED").Set("local-host", "192.0.2.10");
  sa.Set("local-port", "4500").Set("local-id", "ue@example.net").Set("remote-host", "192.0.2.1");
  sa.Set("remote-port", "4500").Set("remote-id", "n3iwf.example.net").Set("encr-alg", "AES_GCM_16");
  sa.Set("encr-keysize", "256").Set("prf-alg", "PRF_HMAC_SHA2_256").Set("dh-group", "ECP_256");
  sa.Set("established", "42").Set("rekey-time", "13000");
  vici::Message event;
  event.Set("taledge", sa);
  vici::testing::FakeServer server([&](vici::testing::FakeConn& c) {
    c.Read();  // event-register list-sa
    c.Write(vici::kEventConfirm);
    c.Read();  // list-sas
    for (int i = 0; i < kBurst; ++i) {
      if (!c.Write(vici::kEvent, event, "list-sa")) return;  // the client closed at its cap
    }
    c.Write(vici::kCmdResponse);
    c.Read();  // event-unregister
    c.Write(vici::kEventConfirm);
  });
  // Each run in a child process of its own, so that memory the allocator
  // kept from an earlier run does not hide this one's growth.
  struct Figures {
    double before = 0, peak = 0;
    int failed = 0;
  } f;
  for (auto _ : state) {
    int fd[2];
    if (::pipe(fd) != 0) {
      state.SkipWithError("pipe");
      return;
    }
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fd[0]);
      vici::SetViciUri(server.Uri());
      vici::SetMaxQueuedEvents(cap);
      vici::SetCommandTimeout(300 * base::Second);  // the whole burst arrives even in a sanitizer build
      Figures c;
      std::ofstream("/proc/self/clear_refs") << "5";  // resets the peak resident size
      c.before = ProcStatusMiB("VmRSS");
      c.failed = vici::NewViciCommand(vici::CmdListSas).Do() ? 0 : 1;
      c.peak = ProcStatusMiB("VmHWM");
      (void)!::write(fd[1], &c, sizeof c);
      ::_exit(0);
    }
    ::close(fd[1]);
    if (::read(fd[0], &f, sizeof f) != sizeof f) state.SkipWithError("the measuring process failed");
    ::close(fd[0]);
    ::waitpid(pid, nullptr, 0);
  }
  state.counters["cap_events"] = static_cast<double>(cap);
  state.counters["burst_events"] = kBurst;
  state.counters["rss_before_MiB"] = f.before;
  state.counters["peak_rss_MiB"] = f.peak;
  state.counters["growth_MiB"] = f.peak - f.before;
  state.counters["failed_at_cap"] = f.failed;
}
BENCHMARK(BM_EventBurstResidentMemory)
    ->Arg(static_cast<int64_t>(vici::kDefaultMaxQueuedEvents))
    ->Arg(1000)
    ->Arg(200000)  // above the burst: what the client holds without a cap
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
