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

}  // namespace
