// Downstream(15) and Upstream(15) of the speed test against a tools/speedsrv
// stand-in on loopback (real clock), each beside a plain socket loop that
// moves the same blocks to and from the same stand-in in the same iteration:
// 4096-byte reads down, 16384-byte writes up. Counters:
//   ratio          plain loop's time / the client's time (goal: at least 0.8)
//   client_MiBps   the client's throughput
//   cpu_ms_per_MiB the client's CPU time per MiB moved (user + system, this thread)
//   plain_cpu_ms_per_MiB the same for the plain loop
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "common/utils/logger/log.h"
#include "tools/speedsrv/speedsrv.h"
#include "ueapp/speedtest/speedtest.h"

namespace {

double ThreadCpu() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

double Wall() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

int Connect(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

void SendAll(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

// The block sizes of the commands from index `from` on, for the command word.
std::vector<uint64_t> Sizes(const speedsrv::Server& s, std::size_t from, const std::string& word) {
  std::vector<uint64_t> out;
  const auto cmds = s.Commands();
  for (std::size_t i = from; i < cmds.size(); ++i) {
    if (cmds[i].starts_with(word)) out.push_back(std::stoull(cmds[i].substr(word.size() + 1)));
  }
  return out;
}

void PlainDown(int port, const std::vector<uint64_t>& sizes) {
  const int fd = Connect(port);
  char buf[4096];
  for (uint64_t n : sizes) {
    const std::string cmd = "DOWNLOAD " + std::to_string(n) + "\n";
    SendAll(fd, cmd.data(), cmd.size());
    uint64_t got = 0;
    while (got < n) {
      const ssize_t r = ::recv(fd, buf, sizeof buf, 0);
      if (r <= 0) break;
      got += static_cast<uint64_t>(r);
    }
  }
  SendAll(fd, "QUIT\n", 5);
  ::close(fd);
}

void PlainUp(int port, const std::vector<uint64_t>& sizes) {
  const int fd = Connect(port);
  const std::string& block = speedtest::DataBlock();
  char answer[128];
  for (uint64_t n : sizes) {
    const std::string cmd = "UPLOAD " + std::to_string(n) + " 0\n";
    SendAll(fd, cmd.data(), cmd.size());
    uint64_t left = n - cmd.size();
    while (left > 0) {
      const std::size_t k = static_cast<std::size_t>(std::min<uint64_t>(left, block.size()));
      SendAll(fd, block.data(), k);
      left -= k;
    }
    (void)::recv(fd, answer, sizeof answer, 0);
  }
  SendAll(fd, "QUIT\n", 5);
  ::close(fd);
}

void Direction(benchmark::State& state, bool down) {
  logger::SetLevel(logger::ErrorLevel);
  speedsrv::Server s;
  s.Start();
  speedtest::Testserver t;
  t.Host = s.HostPort();
  double client = 0, plain = 0, clientCpu = 0, plainCpu = 0, bytes = 0;
  for (auto _ : state) {
    const std::size_t from = s.Commands().size();
    const uint64_t before = down ? s.DownloadBytes() : s.PayloadBytes();
    double w0 = Wall(), c0 = ThreadCpu();
    auto rate = down ? t.Downstream(speedtest::speedTestDuration) : t.Upstream(speedtest::speedTestDuration);
    client += Wall() - w0;
    clientCpu += ThreadCpu() - c0;
    if (!rate) {
      state.SkipWithError(rate.error().Text().c_str());
      break;
    }
    const uint64_t moved = (down ? s.DownloadBytes() : s.PayloadBytes()) - before;
    bytes += static_cast<double>(moved);
    const auto sizes = Sizes(s, from, down ? "DOWNLOAD" : "UPLOAD");
    w0 = Wall();
    c0 = ThreadCpu();
    if (down) {
      PlainDown(s.Port(), sizes);
    } else {
      PlainUp(s.Port(), sizes);
    }
    plain += Wall() - w0;
    plainCpu += ThreadCpu() - c0;
  }
  s.Stop();
  const double mib = bytes / (1 << 20);
  state.counters["ratio"] = client > 0 ? plain / client : 0;
  state.counters["client_MiBps"] = client > 0 ? mib / client : 0;
  state.counters["cpu_ms_per_MiB"] = mib > 0 ? clientCpu * 1000 / mib : 0;
  state.counters["plain_cpu_ms_per_MiB"] = mib > 0 ? plainCpu * 1000 / mib : 0;
}

void BM_Downstream(benchmark::State& state) { Direction(state, true); }
void BM_Upstream(benchmark::State& state) { Direction(state, false); }

BENCHMARK(BM_Downstream)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_Upstream)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace
