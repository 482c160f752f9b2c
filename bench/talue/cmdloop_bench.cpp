// The UI command channel on loopback: GetVersion requests answered by the
// command loop (JSON parse, token check, table, Base64 answer), one at a
// time from one client, beside a bare UDP echo loop on the same machine in
// the same run; "ratio" is the loop's time per request over the echo's. The
// p99 counter is the 99th percentile of the round trips. Bounded by the
// benchmark's own iteration count; only 127.0.0.1.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "common/utils/logger/log.h"
#include "talue/service/commands.h"

namespace {

const std::string kToken(64, 'b');

struct Socket {
  int fd = -1;
  sockaddr_in addr{};
  Socket() {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  }
  ~Socket() { ::close(fd); }
};

// Sends `req` to `to` and waits for the answer; the round trips in seconds.
void RoundTrips(benchmark::State& state, const sockaddr_in& to, const std::string& req, std::vector<double>& rtts) {
  Socket cli;
  char buf[2048];
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    ::sendto(cli.fd, req.data(), req.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    ssize_t n = ::recv(cli.fd, buf, sizeof buf, 0);
    benchmark::DoNotOptimize(n);
    rtts.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
}

double P99(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, v.size() * 99 / 100)];
}

double g_echoPerRequest = 0;

void BM_BareUdpEcho(benchmark::State& state) {
  Socket srv;
  std::thread echo([fd = srv.fd] {
    char buf[2048];
    for (;;) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) return;
      ::sendto(fd, buf, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  });
  std::vector<double> rtts;
  RoundTrips(state, srv.addr, R"({"action":"GetVersion","token":")" + kToken + "\"}", rtts);
  ::shutdown(srv.fd, SHUT_RDWR);
  echo.join();
  double mean = 0;
  for (double r : rtts) mean += r;
  g_echoPerRequest = rtts.empty() ? 0 : mean / static_cast<double>(rtts.size());
  state.counters["p99_us"] = P99(rtts) * 1e6;
  state.counters["req_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BareUdpEcho)->UseRealTime();

void BM_CommandLoopGetVersion(benchmark::State& state) {
  logger::SetLevel(logger::PanicLevel);
  talue::SetCommandToken(kToken);
  Socket srv;
  std::thread loop([fd = srv.fd] { talue::startReceving(fd); });
  std::vector<double> rtts;
  RoundTrips(state, srv.addr, R"({"action":"GetVersion","token":")" + kToken + "\"}", rtts);
  ::shutdown(srv.fd, SHUT_RDWR);
  loop.join();
  double mean = 0;
  for (double r : rtts) mean += r;
  mean = rtts.empty() ? 0 : mean / static_cast<double>(rtts.size());
  state.counters["p99_us"] = P99(rtts) * 1e6;
  state.counters["req_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  if (g_echoPerRequest > 0) state.counters["ratio_to_echo"] = mean / g_echoPerRequest;
}
BENCHMARK(BM_CommandLoopGetVersion)->UseRealTime();

// The request's own work in the loop, without the sockets: parse, token
// check, table, answer; at the default (error) log level.
void BM_HandleMessageGetVersion(benchmark::State& state) {
  logger::SetLevel(logger::ErrorLevel);
  talue::SetCommandToken(kToken);
  const std::string req = R"({"action":"GetVersion","token":")" + kToken + "\"}";
  for (auto _ : state) benchmark::DoNotOptimize(talue::handleMessage(req));
}
BENCHMARK(BM_HandleMessageGetVersion);

}  // namespace
